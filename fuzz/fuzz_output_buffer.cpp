// The line-buffered output against injected write results. Whatever the sequence of parts,
// flushes, short writes, zero-byte writes, missing streams and errors: every system write is the
// one that the buffering rules, restated plainly below, call for; the bytes the system took
// are the printed bytes in order, nothing is lost while the process would go on, no complete
// line stays behind after a part is printed, and a reply under 1024 bytes that ends with its
// only line feed goes out in one write when the buffer was empty.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "console/output_buffer.hpp"
#include "fuzz_target.hpp"

namespace {

using stub_vop::Error;
using stub_vop::OutputBuffer;
using stub_vop::platform::Result;
using Outcome = Result::Outcome;

void check(bool condition) {
  if (!condition) std::abort();
}

struct FakeSystem {
  struct Step {
    Outcome outcome;
    std::size_t limit;
  };
  std::deque<Step> script;
  std::string taken;  // bytes the system took, dropped ones (a missing stream) included
  std::vector<std::string> requests;  // what each call was asked to write
  int calls = 0;

  static Result write(void* context, const char* bytes, std::size_t size, std::size_t& written) {
    auto& self = *static_cast<FakeSystem*>(context);
    check(size != 0);
    ++self.calls;
    self.requests.emplace_back(bytes, size);
    Step step{Outcome::done, size};
    if (!self.script.empty()) {
      step = self.script.front();
      self.script.pop_front();
    }
    written = 0;
    switch (step.outcome) {
      case Outcome::done:
        written = std::min(size, step.limit);
        self.taken.append(bytes, written);
        return {};
      case Outcome::absent:
        self.taken.append(bytes, size);
        return {Outcome::absent, EBADF, "write"};
      default:
        return Result::failure(EPIPE, "write");
    }
  }
};

// The buffering rules, written from their description with a plain string as the buffer.
class Model {
 public:
  FakeSystem system;

  Error print_part(std::string_view part) {
    const std::size_t last = part.rfind('\n');
    if (last != std::string_view::npos) {
      // The head (through the last line feed) goes out now, the tail is added.
      Error error = buffer_.empty() ? write_all(part.substr(0, last + 1)) : Error{};
      if (!error && !buffer_.empty()) {
        error = add(part.substr(0, last + 1));
        if (!error) error = write_out();
      }
      return error ? error : add(part.substr(last + 1));
    }
    if (!buffer_.empty() && buffer_.back() == '\n') {
      if (Error error = write_out()) return error;
    }
    return add(part);
  }

  Error write_out() {
    std::size_t written = 0;
    const Result result = stub_vop::write_all(system_sink(), buffer_, written);
    const bool stalled = written < buffer_.size();
    buffer_.erase(0, written);
    if (!result.ok()) return Error::system_error(result.code);
    if (stalled) return {Error::Kind::write_buffered};
    return {};
  }

  const std::string& buffered() const { return buffer_; }

 private:
  // The write loop itself is the program's own; the model restates only the buffering.
  stub_vop::Sink system_sink() { return {&FakeSystem::write, &system}; }
  Error write_all(std::string_view bytes) { return stub_vop::write_direct(system_sink(), bytes); }

  Error add(std::string_view bytes) {
    const std::size_t free = OutputBuffer::kCapacity - buffer_.size();
    if (bytes.size() < free) {
      buffer_ += bytes;
      return {};
    }
    if (bytes.size() > free) {
      if (Error error = write_out()) return error;
    }
    if (bytes.size() < OutputBuffer::kCapacity) {
      buffer_ += bytes;
      return {};
    }
    return write_all(bytes);
  }

  std::string buffer_;
};

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ == size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::size_t number(std::size_t below) { return (byte() << 8 | byte()) % below; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::string make_part(Input& in, std::size_t length, char& fill) {
  std::string part(length, '.');
  for (char& c : part) c = fill = fill == 'z' ? 'a' : fill + 1;
  const std::uint8_t line_feeds = in.byte() % 4;
  for (int i = 0; i < line_feeds && length != 0; ++i) part[in.number(length)] = '\n';
  if (in.byte() % 3 == 0 && length != 0) part.back() = '\n';
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  FakeSystem system;
  OutputBuffer buffer({FakeSystem::write, &system});
  Model model;
  auto same_as_model = [&] {
    check(system.requests == model.system.requests);
    check(buffer.buffered() == model.buffered());
  };
  std::string printed;
  char fill = 'a';
  while (!in.empty()) {
    switch (in.byte() % 4) {
      case 0: {  // print a part; an error here would end the process
        const std::string part = make_part(in, in.number(2100), fill);
        printed += part;
        const Error error = buffer.print_part(part);
        check(error == model.print_part(part));
        same_as_model();
        const std::string held(buffer.buffered());
        check(held.size() <= OutputBuffer::kCapacity);
        if (error) {
          check(printed.compare(0, system.taken.size() + held.size(), system.taken + held) == 0);
          return 0;
        }
        check(system.taken + held == printed);
        check(held.find('\n') == std::string::npos);
        break;
      }
      case 1: {  // flush_stdout: a failure keeps the bytes for later
        const int calls = system.calls;
        const bool was_empty = buffer.buffered().empty();
        check(buffer.write_out() == model.write_out());
        same_as_model();
        check(system.taken + std::string(buffer.buffered()) == printed);
        if (was_empty) check(system.calls == calls);
        break;
      }
      case 2: {  // queue a system write result
        const std::uint8_t kind = in.byte() % 4;
        const Outcome outcome[] = {Outcome::done, Outcome::done, Outcome::absent, Outcome::failed};
        system.script.push_back({outcome[kind], kind == 0 ? in.number(1100) : 0});
        model.system.script.push_back(system.script.back());
        break;
      }
      case 3: {  // a whole reply into an empty buffer, with no faults pending
        if (!buffer.buffered().empty() || !system.script.empty()) break;
        const std::size_t length = 1 + in.number(1023);
        std::string reply(length - 1, 'r');
        reply += '\n';
        const int calls = system.calls;
        std::size_t at = 0;
        const int pieces = 1 + in.byte() % 5;
        for (int i = 0; i < pieces && at < length; ++i) {
          const std::size_t take = i + 1 == pieces ? length - at : in.number(length - at + 1);
          check(!buffer.print_part(reply.substr(at, take)));
          check(!model.print_part(reply.substr(at, take)));
          at += take;
        }
        if (at < length) {
          check(!buffer.print_part(reply.substr(at)));
          check(!model.print_part(reply.substr(at)));
        }
        same_as_model();
        printed += reply;
        check(system.calls == calls + 1);
        check(system.taken.size() >= length &&
              system.taken.compare(system.taken.size() - length, length, reply) == 0);
        break;
      }
    }
  }
  return 0;
}
