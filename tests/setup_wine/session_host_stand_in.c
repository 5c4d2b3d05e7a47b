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

static const char* skip_space(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  return p;
}

static const char* member(const char* body, const char* name) {
  const char* at = strstr(body, name);
  if (at == NULL) return NULL;
  at = skip_space(at + strlen(name));
  return *at == ':' ? skip_space(at + 1) : NULL;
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
    /* The value after "name": as text, whitespace skipped (enough for the
       flat messages the extension, doctor and the tests send). */
    const char* type = member(body, "\"type\"");
    const char* at = member(body, "\"id\"");
    int has_id = at != NULL && *at >= '0' && *at <= '9';
    unsigned long id = 0;
    for (const char* p = at; has_id && *p >= '0' && *p <= '9'; ++p) {
      id = id * 10 + (unsigned long)(*p - '0');
    }
    char reply[200];
    if (type != NULL && strncmp(type, "\"ping\"", 6) == 0 && has_id) {
      snprintf(reply, sizeof reply,
               "{\"type\":\"reply\",\"id\":%lu,\"reply\":\"pong (navbridge-session stand-in)\"}",
               id);
    } else {
      snprintf(reply, sizeof reply,
               "{\"type\":\"error\",\"id\":null,\"error\":\"the stand-in answers only ping\"}");
    }
    write_frame(out, reply);
  }
  return 0;
}
