// Run-report records and the CPU stopwatch.
#include "report.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace se {
namespace {

std::string right_aligned(std::string_view text, std::size_t width) {
  std::string out;
  if (text.size() < width) out.assign(width - text.size(), ' ');
  out.append(text);
  return out;
}

// d significant digits; fixed form in `fixed_width` columns followed by blanks up to `width`;
// exponent form with `exponent_digits` digits right-aligned in `width`.
std::string format_field(double value, int d, std::size_t width, std::size_t fixed_width,
                         int exponent_digits) {
  if (std::isnan(value)) return right_aligned("NaN", width);
  if (std::isinf(value)) return right_aligned(value > 0 ? "Infinity" : "-Infinity", width);
  if (value == 0.0) value = 0.0;  // drops the sign of -0

  char buf[64];
  if (value != 0.0) {
    // The exponent of the magnitude rounded to d significant digits decides the form.
    std::snprintf(buf, sizeof buf, "%.*e", d - 1, std::fabs(value));
    const int e = std::atoi(std::strchr(buf, 'e') + 1);
    if (e >= -1 && e < d) {
      const int before_point = e >= 0 ? e + 1 : 0;
      std::snprintf(buf, sizeof buf, "%#.*f", d - before_point, value);
      return right_aligned(buf, fixed_width) + std::string(width - fixed_width, ' ');
    }
  }
  std::snprintf(buf, sizeof buf, "%.*E", d, value);
  char* exp = std::strchr(buf, 'E');
  const int e = std::atoi(exp + 1);
  std::snprintf(exp, sizeof buf - static_cast<std::size_t>(exp - buf), "E%c%0*d", e < 0 ? '-' : '+',
                exponent_digits, std::abs(e));
  return right_aligned(buf, width);
}

}  // namespace

std::string format_single_field(float value) {
  return format_field(static_cast<double>(value), 7, 15, 11, 2);
}

std::string format_double_field(double value) { return format_field(value, 15, 24, 19, 3); }

std::string format_report_record(std::initializer_list<ReportItem> items) {
  std::string out = " ";
  std::size_t column = 1;  // characters on the current line
  for (const ReportItem& item : items) {
    std::string piece;
    if (const auto* text = std::get_if<std::string_view>(&item)) {
      out.append(*text);
      column += text->size();
      continue;
    }
    if (const auto* f = std::get_if<float>(&item))
      piece = format_single_field(*f);
    else
      piece = format_double_field(std::get<double>(item));
    if (column + piece.size() > static_cast<std::size_t>(report_line_width)) {
      out.push_back('\n');
      column = 0;
    }
    out.append(piece);
    column += piece.size();
  }
  out.push_back('\n');
  return out;
}

void write_report_record(std::initializer_list<ReportItem> items, std::FILE* out) {
  const std::string line = format_report_record(items);
  std::fwrite(line.data(), 1, line.size(), out);
}

void write_timing_block(float seconds, std::FILE* out) {
  write_report_record({report_separator}, out);
  write_report_record({report_timing_label, seconds}, out);
  write_report_record({}, out);
}

namespace {

std::mutex stopwatch_lock;
CpuStopwatch previous_reading;
const auto process_start = std::chrono::steady_clock::now();

}  // namespace

float read_stopwatch() {
  float user = 0.0f;
  float system = 0.0f;
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    // Process times in units of 100 ns, as the report has always counted them.
    const auto ticks = [](const timeval& t) {
      return static_cast<long long>(t.tv_sec) * 10000000LL + static_cast<long long>(t.tv_usec) * 10LL;
    };
    user = static_cast<float>(static_cast<double>(ticks(usage.ru_utime)) / 1e7);
    system = static_cast<float>(static_cast<double>(ticks(usage.ru_stime)) / 1e7);
  } else {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - process_start)
                        .count();
    user = static_cast<float>(static_cast<double>(ms) / 1000.0);
  }
  std::lock_guard<std::mutex> guard(stopwatch_lock);
  const float user_diff = user - previous_reading.user_seconds;
  const float system_diff = system - previous_reading.system_seconds;
  previous_reading = {user, system};
  return user_diff + system_diff;
}

}  // namespace se
