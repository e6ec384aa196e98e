#include "ane/ane_trace.h"

#include <charconv>
#include <cstring>
#include <mutex>
#include <string_view>

#include "ane/ane_clock_text.h"
#include "ane/ane_file.h"
#include "foundation/utf8_cut.h"

std::atomic<std::int32_t> ane_debug_enabled{0};

namespace {

constexpr const char* kTraceName = "AneTrace.txt";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kParamIndent = "\t\t\t";

// One line in its fixed buffer: the text, CR LF and the NUL within 1024 bytes. What
// does not fit is cut at a whole character and nothing more is added.
class Line {
 public:
  Line& add(std::string_view text) {
    if (cut_) return *this;
    const std::size_t room = kText - used_;
    std::size_t n = text.size();
    if (n > room) {
      n = kv::utf8_fit(text, room);
      cut_ = true;
    }
    std::memcpy(buffer_ + used_, text.data(), n);
    used_ += n;
    return *this;
  }
  Line& add(const char* text) { return add(std::string_view(text == nullptr ? "" : text)); }
  Line& add_int(std::int32_t value) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return add(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  std::string_view finish() {
    std::memcpy(buffer_ + used_, "\r\n", 3);
    return std::string_view(buffer_, used_ + 2);
  }

 private:
  static constexpr std::size_t kSize = 1024;
  static constexpr std::size_t kText = kSize - 3;  // CR, LF and NUL
  char buffer_[kSize];
  std::size_t used_ = 0;
  bool cut_ = false;
};

std::mutex g_file_mutex;  // the one open, and each whole line
kv::ane::AneFile g_file;

enum class Opening { may_open, only_when_open };

// Only the time-stamped and plain lines open the file; a parameter or return line that
// finds it closed is dropped.
void emit(Line& line, Opening opening = Opening::only_when_open) {
  const std::string_view bytes = line.finish();
  const std::lock_guard lock(g_file_mutex);
  if (!g_file.is_open()) {
    if (opening == Opening::only_when_open) return;
    kv::ane::AneFile opened(kTraceName, kv::ane::FileMode::truncate);
    // Not created: this line is lost and the next one tries again.
    if (!opened.is_open()) return;
    opened.write(kByteOrderMark);
    g_file = std::move(opened);
  }
  g_file.write(bytes);
}

}  // namespace

void ane_trace(const char* text) {
  if (!kv::ane::debug_mode()) return;
  Line line;
  line.add(kv::ane::clock_text_now().data()).add("\t").add(text);
  emit(line, Opening::may_open);
}

void ane_trace_line(const char* text) {
  if (!kv::ane::debug_mode()) return;
  Line line;
  line.add(text);
  emit(line, Opening::may_open);
}

void ane_trace_param_string(const char* name, const char* value) {
  if (!kv::ane::debug_mode()) return;
  Line line;
  line.add(kParamIndent).add(name);
  if (value == nullptr) {
    line.add(": NULL");
  } else {
    line.add(": ").add(value);
  }
  emit(line);
}

void ane_trace_param_secret(const char* name, const char* value) {
  ane_trace_param_string(name, value == nullptr ? nullptr : "********");
}

void ane_trace_param_int(const char* name, std::int32_t value) {
  if (!kv::ane::debug_mode()) return;
  Line line;
  line.add(kParamIndent).add(name).add(": ").add_int(value);
  emit(line);
}

void ane_trace_return_string(const char* text) {
  if (!kv::ane::debug_mode()) return;
  Line line;
  line.add(kParamIndent).add("Returned: ").add(text == nullptr ? "NULL" : text);
  emit(line);
}

void ane_trace_return_int(std::int32_t value) {
  if (!kv::ane::debug_mode()) return;
  Line line;
  line.add(kParamIndent).add("Returned: ").add_int(value);
  emit(line);
}

namespace kv::ane {

void trace_reset_file() {
  const std::lock_guard lock(g_file_mutex);
  g_file = AneFile();
}

}  // namespace kv::ane
