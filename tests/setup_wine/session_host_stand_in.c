/* Stands in for navbridge-session.exe where the build has no session host
 * (src/CMakeLists.txt builds it under that name then): answers each
 * {"type":"ping","id":N} frame with {"type":"reply","id":N,"reply":"pong
 * (...)"} as the session host does, any other message with an error, and
 * ends with status 0 when its input ends. Enough for navbridge-setup's,
 * the package's and doctor's tests; it opens no Internet Explorer. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

static int read_all(HANDLE in, char* data, DWORD size) {
  while (size > 0) {
    DWORD got = 0;
    if (!ReadFile(in, data, size, &got, NULL) || got == 0) return 0;
    data += got;
    size -= got;
  }
  return 1;
}

static void write_frame(HANDLE out, const char* text) {
  DWORD size = (DWORD)strlen(text);
  unsigned char length[4] = {size & 0xFF, (size >> 8) & 0xFF, (size >> 16) & 0xFF, size >> 24};
  DWORD written = 0;
  WriteFile(out, length, 4, &written, NULL);
  WriteFile(out, text, size, &written, NULL);
}

int main(void) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  static char body[65536];
  unsigned char length[4];
  while (read_all(in, (char*)length, 4)) {
    DWORD size = length[0] | (length[1] << 8) | (length[2] << 16) | ((DWORD)length[3] << 24);
    if (size >= sizeof body || !read_all(in, body, size)) return 1;
    body[size] = '\0';
    /* The id's digits, as the extension and doctor write them: "id":N. */
    unsigned long id = 0;
    const char* at = strstr(body, "\"id\":");
    int has_id = at != NULL && at[5] >= '0' && at[5] <= '9';
    for (const char* p = at ? at + 5 : body; has_id && *p >= '0' && *p <= '9'; ++p)
      id = id * 10 + (unsigned long)(*p - '0');
    char reply[200];
    if (strstr(body, "\"type\":\"ping\"") != NULL && has_id) {
      snprintf(reply, sizeof reply,
               "{\"type\":\"reply\",\"id\":%lu,\"reply\":\"pong (navbridge-session stand-in)\"}", id);
    } else {
      snprintf(reply, sizeof reply,
               "{\"type\":\"error\",\"id\":null,\"error\":\"the stand-in answers only ping\"}");
    }
    write_frame(out, reply);
  }
  return 0;
}
