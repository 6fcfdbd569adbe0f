// The start-up yardstick: the smallest C++ program that prints a line.
#include <cstdio>

int main() {
  std::puts("hello");
  return 0;
}
