// StdLogger: the plain-text diagnostics channel of the program and its
// libraries (std::clog once Init has run). Each line written to it becomes
// one level-less record whose message is the line without its line feed.
#pragma once

#include <mutex>
#include <source_location>
#include <streambuf>
#include <string>
#include <string_view>

namespace logging {

class StdLogger final : public std::streambuf {
 public:
  // One call, one record (a trailing line feed is dropped).
  void Print(std::string_view line, std::source_location loc = std::source_location::current());

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void emitLines(bool partialToo);
  std::mutex mu_;
  std::string pending_;
};

// The process-wide instance that Init puts behind std::clog.
StdLogger& ProcessStdLogger();

}  // namespace logging
