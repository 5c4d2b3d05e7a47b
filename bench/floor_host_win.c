/* The Windows floor for the start-up benchmark under Wine: the least a native
 * messaging host can do there, built with the same mingw-w64 toolchain as
 * navbridge.exe. Like bench/floor_host.c it reads each frame with plain
 * ReadFile calls on the standard input handle, drops it, and answers with one
 * fixed reply frame in a single WriteFile. It ends with status 0 when its
 * input ends between frames and with 1 on anything else. */

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* Reads exactly n bytes; returns the count read before the input ended. */
static size_t read_exact(HANDLE in, unsigned char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    DWORD got = 0;
    DWORD want = n - done > 0x10000000u ? 0x10000000u : (DWORD)(n - done);
    if (!ReadFile(in, out + done, want, &got, NULL) || got == 0) break;
    done += got;
  }
  return done;
}

static int write_all(HANDLE out, const unsigned char* bytes, size_t n) {
  while (n > 0) {
    DWORD put = 0;
    if (!WriteFile(out, bytes, (DWORD)n, &put, NULL) || put == 0) return -1;
    bytes += put;
    n -= put;
  }
  return 0;
}

int main(void) {
  static const char kReply[] = "\"pong (floor)\"";
  unsigned char reply[4 + sizeof kReply - 1];
  uint32_t reply_length = (uint32_t)(sizeof kReply - 1);
  memcpy(reply, &reply_length, 4);
  memcpy(reply + 4, kReply, reply_length);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);

  for (;;) {
    unsigned char prefix[4];
    if (read_exact(in, prefix, 4) < 4) return 0;
    uint32_t length;
    memcpy(&length, prefix, 4);
    if (length >= 0x80000000u) return 1;
    unsigned char* body = malloc(length ? length : 1);
    if (body == NULL) return 1;
    if (read_exact(in, body, length) < length) return 1;
    free(body);
    if (write_all(out, reply, sizeof reply) != 0) return 1;
  }
}
