/*
 * Hands the process arguments to vek::main and returns its status.
 */
#include "app.h"

int main(int argc, char** argv) {
  return vek::main(argc, argv);
}
