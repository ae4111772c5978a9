#include "cmd/execute.h"

int main(int argc, char** argv) {
  int status = cmd::Execute(argc, argv);
  if (status > 0) return status;
  return 0;
}
