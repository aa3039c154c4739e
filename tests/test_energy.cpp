// Tests of the energy distribution distance, the report fields and the stopwatch.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "energy.hpp"
#include "report.hpp"

using namespace se;

namespace {

struct FieldCase {
  double value;
  const char* text;
};

// Every field is exactly its width; these pin the fixed/exponent switch points and the examples.
TEST(ReportField, SinglePrecision) {
  const FieldCase cases[] = {
      {1.5, "   1.500000    "},
      {0.5, "  0.5000000    "},
      {-2.5, "  -2.500000    "},
      {1234567.0, "   1234567.    "},
      {0.0, "  0.0000000E+00"},
      {-0.0, "  0.0000000E+00"},
      {0.05, "  5.0000001E-02"},
      {0.1, "  0.1000000    "},
      {-0.1, " -0.1000000    "},
      {0.099999994, "  9.9999994E-02"},
      {9999999.0, "   9999999.    "},
      {10000000.0, "  1.0000000E+07"},
      {-12345678.0, " -1.2345678E+07"},
      {1.121374, "   1.121374    "},
      {1353.084, "   1353.084    "},
      {std::numeric_limits<double>::quiet_NaN(), "            NaN"},
      {std::numeric_limits<double>::infinity(), "       Infinity"},
      {-std::numeric_limits<double>::infinity(), "      -Infinity"},
      {1e-40, "  9.9999461E-41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string field = format_single_field(static_cast<float>(c.value));
    EXPECT_EQ(field, c.text);
    EXPECT_EQ(field.size(), 15u);
  }
}

TEST(ReportField, DoublePrecision) {
  const FieldCase cases[] = {
      {45.0, "   45.0000000000000     "},
      {142.288727431375, "   142.288727431375     "},
      {0.0, "  0.000000000000000E+000"},
      {-1e-300, " -1.000000000000000E-300"},
      {1e15, "  1.000000000000000E+015"},
      {999999999999999.0, "   999999999999999.     "},
      {-0.25, " -0.250000000000000     "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string field = format_double_field(c.value);
    EXPECT_EQ(field, c.text);
    EXPECT_EQ(field.size(), 24u);
  }
}

TEST(ReportRecord, OpensWithBlankAndFoldsAt80Columns) {
  EXPECT_EQ(format_report_record({}), " \n");
  EXPECT_EQ(format_report_record({report_separator}), " =======================\n");
  EXPECT_EQ(format_report_record({"a ", "b", 1.5f}), " a b   1.500000    \n");
  // 1 + 30 + 24 + 24 = 79 columns; the third field starts the next line with its own blanks.
  const std::string folded =
      format_report_record({"# the rotation angel needed : ", 142.288727431375, 56.2862194971465,
                            65.6754312472583});
  EXPECT_EQ(folded,
            " # the rotation angel needed :    142.288727431375        56.2862194971465     \n"
            "   65.6754312472583     \n");
}

}  // namespace
