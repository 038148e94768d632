#pragma once

#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "page_call.hpp"
#include "vexmora/app/compiled_config.hpp"
#include "vexmora/app/startup.hpp"
#include "vexmora/desktop/app.hpp"

namespace vexmora::app {
namespace {

using desktop::AppHandle;

template <typename F>
auto on_main(AppHandle app, F fn) {
  auto done = std::make_shared<std::promise<decltype(fn())>>();
  auto future = done->get_future();
  app.run_on_main([done, fn] { done->set_value(fn()); });
  return future.get();
}

// Runs the application with its plugins, state and dispatcher, and the test's steps on a
// thread of their own in place of the setup hook's services.
void with_application(std::function<void(AppHandle)> steps) {
  auto builder = make_builder({"vexmora-flasher"});
  std::thread driver;
  builder.setup([&](AppHandle app) -> Status {
    driver = std::thread([app, &steps] {
      steps(app);
      app.exit(0);
    });
    return {};
  });
  auto built = builder.build(generate_context(std::make_shared<test::page::NoAssets>()));
  ASSERT_TRUE(built.has_value()) << built.error();
  int code = built->run_return();
  if (driver.joinable()) driver.join();
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vexmora::app
