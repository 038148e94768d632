#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vexmora/records/json_error.hpp"

namespace vexmora::test::reading {

// One text that a reader must refuse, with the message it must give.
struct Refused {
  std::string text;
  std::string message;
};

template <typename T>
void expect_refused(const std::function<json::Parsed<T>(std::string_view)>& read,
                    const std::vector<Refused>& cases) {
  for (const auto& c : cases) {
    json::Parsed<T> parsed = read(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().message, c.message) << c.text;
  }
}

}  // namespace vexmora::test::reading
