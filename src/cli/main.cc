// Process entry of the kestrelfin executable.
#include <cstdio>

int main() {
  std::puts("kestrelfin 1.1.0");
  return 0;
}
