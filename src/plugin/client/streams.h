// Blocking byte streams under the plugin endpoint: the process's standard
// input and output, or given descriptors (tests).
#pragma once

#include <cstddef>
#include <memory>

#include "utils/errors/errors.h"

namespace plugin::client {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to n bytes; 0 at end of input.
  virtual errors::Result<size_t> Read(char* into, size_t n) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // All n bytes, or an error.
  virtual errors::Error Write(const char* from, size_t n) = 0;
};

std::unique_ptr<ByteReader> NewStdinReader();
std::unique_ptr<ByteWriter> NewStdoutWriter();
// C runtime file descriptors; the caller keeps them open while in use.
std::unique_ptr<ByteReader> NewFdReader(int fd);
std::unique_ptr<ByteWriter> NewFdWriter(int fd);

}  // namespace plugin::client
