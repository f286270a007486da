// The logging set-up in this test process (each test runs in a process of its own).
#include "td_bootstrap/tracing.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "td_test/temp_dir.hpp"
#include "tdlib/error/panic.hpp"
#include "tdlib/log/log.hpp"

namespace tests_tracing_test {

namespace {
std::string read_logs(const std::filesystem::path& dir) {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with("tandrel.json.")) all += td_test::read_file(e.path());
    }
    return all;
}

std::filesystem::path logs_dir(const td_test::TempDir& home) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.path())) {
        if (e.is_directory() && e.path().filename() == "logs") return e.path();
    }
    return {};
}
}  // namespace

TEST(Tracing, CliProfileWritesTheFileAndAPanicBecomesOneEvent) {
    td_test::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("TD_LOG_PROFILE", "cli", 1);
    ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9", 1);
    ::unsetenv("TD_LOG");
    ::unsetenv("SENTRY_DSN");

    ASSERT_TRUE(td_bootstrap::init_tracing().has_value());
    ASSERT_TRUE(td_bootstrap::init_tracing().has_value());  // the second call changes nothing
    td_bootstrap::install_panic_logging_hook();
    td_bootstrap::install_panic_logging_hook();

    TD_INFO("td_bootstrap::tracing", "hello from the test", {"entry_id", "e-1"});
    std::thread t([] {
        ::pthread_setname_np(::pthread_self(), "panicker");
        tdlib::error::panic({"it broke", "a.cpp:3:9"});
    });
    t.join();
    td_bootstrap::flush_log_file();

    const auto dir = logs_dir(home);
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(td_test::file_mode(dir), 0700u);
    const auto text = read_logs(dir);
    EXPECT_NE(text.find("hello from the test"), std::string::npos) << text;
    int panics = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        auto j = nlohmann::json::parse(line);
        if (j.value("target", "") != "panic") continue;
        ++panics;
        EXPECT_EQ(j["level"], "ERROR");
        EXPECT_EQ(j["message"], "it broke");
        EXPECT_EQ(j["thread"], "panicker");
        EXPECT_EQ(j["location"], "a.cpp:3:9");
        EXPECT_FALSE(j["backtrace"].get<std::string>().empty());
    }
    EXPECT_EQ(panics, 1);
}

TEST(Tracing, DeviceIdIsReadFromTheVaultTrimmed) {
    td_test::TempDir dir;
    EXPECT_EQ(td_bootstrap::read_log_device_id(dir.path().string()), std::nullopt);
    td_test::write_file(dir / "device_id.txt", "  \n");
    EXPECT_EQ(td_bootstrap::read_log_device_id(dir.path().string()), std::nullopt);
    td_test::write_file(dir / "device_id.txt", "abc-123\n");
    EXPECT_EQ(td_bootstrap::read_log_device_id(dir.path().string()), "abc-123");
}

}  // namespace tests_tracing_test
