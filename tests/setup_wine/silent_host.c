/* A host that never reads its input and never answers: navbridge-setup
 * doctor must give up on it after its timeout and end it. */
#include <windows.h>

int main(void) {
  Sleep(INFINITE);
  return 0;
}
