/* The floor for the host benchmarks: the least a native messaging host can
 * do. It reads each frame with plain read() calls, drops it, and answers with
 * one fixed reply frame in a single write(). It ends with status 0 when its
 * input ends between frames and with 1 on anything else. */

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Reads exactly n bytes; returns the count read before the input ended. */
static size_t read_exact(unsigned char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = read(0, out + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += (size_t)got;
  }
  return done;
}

static int write_all(const unsigned char* bytes, size_t n) {
  while (n > 0) {
    ssize_t put = write(1, bytes, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return -1;
    bytes += put;
    n -= (size_t)put;
  }
  return 0;
}

int main(void) {
  static const char kReply[] = "\"pong (floor)\"";
  unsigned char reply[4 + sizeof kReply - 1];
  uint32_t reply_length = (uint32_t)(sizeof kReply - 1);
  memcpy(reply, &reply_length, 4);
  memcpy(reply + 4, kReply, reply_length);

  for (;;) {
    unsigned char prefix[4];
    if (read_exact(prefix, 4) < 4) return 0;
    uint32_t length;
    memcpy(&length, prefix, 4);
    if (length >= 0x80000000u) return 1;
    unsigned char* body = malloc(length ? length : 1);
    if (body == NULL) return 1;
    if (read_exact(body, length) < length) return 1;
    free(body);
    if (write_all(reply, sizeof reply) != 0) return 1;
  }
}
