/*
 * Checks that parsing a list of arguments gives either filled options or one exact error text, and
 * that the usage text carries the exit status help. The good cases read the parsed fields back,
 * while the bad ones run through a table of arguments and messages. Everything works on in-memory
 * strings, so the paths named here need not exist.
 */
#include "app/command_line.h"

#include <string>

#include <gtest/gtest.h>

#include "app/exit_status.h"

namespace korvane {
namespace {

TEST(CommandLine, GoodArguments) {
    // Mixes both spellings of a value, joined with = and as the next argument.
    auto p = parse_command_line({"--headless", "--simulate=s.json", "--virtual-time", "--start",
                                 "buy", "--app-dir=/tmp/a", "--sim-report", "r.json"});
    // Has to be an ASSERT, since the lines below dereference the options.
    ASSERT_TRUE(p.options) << p.error;
    EXPECT_TRUE(p.options->headless);
    EXPECT_TRUE(p.options->simulate);
    EXPECT_EQ(p.options->scenario, "s.json");
    EXPECT_TRUE(p.options->virtual_time);
    EXPECT_EQ(p.options->start, "buy");
    EXPECT_EQ(p.options->app_dir, std::filesystem::path("/tmp/a"));
    EXPECT_EQ(p.options->sim_report, std::filesystem::path("r.json"));

    // A bare --simulate turns simulation on but leaves the scenario unset.
    auto plain = parse_command_line({"--headless", "--simulate", "--start=cj"});
    ASSERT_TRUE(plain.options);
    EXPECT_FALSE(plain.options->scenario);
    EXPECT_EQ(plain.options->start, "cj");

    auto none = parse_command_line({});
    ASSERT_TRUE(none.options);
    EXPECT_FALSE(none.options->headless);

    // --help does not stop the parsing: a bad argument after it is still an error.
    EXPECT_TRUE(parse_command_line({"--help", "--bogus-after-help-is-still-bad"}).error.size());
    EXPECT_TRUE(parse_command_line({"--help"}).options->help);
}

TEST(CommandLine, BadArgumentsAreNamed) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // In the third row --simulate is not taken as the task, so the error is a missing value and
    // not an unknown task. An empty --app-dir= counts as missing too.
    const Case cases[] = {
        {{"--bogus"}, "unknown argument '--bogus'"},
        {{"--headless", "--start"}, "--start needs a task: race, buy or cj"},
        {{"--headless", "--start", "--simulate"}, "--start needs a task: race, buy or cj"},
        {{"--headless", "--start", "fly"}, "--start: unknown task 'fly' (use race, buy or cj)"},
        {{"--headless", "--virtual-time"}, "--virtual-time works only with --simulate"},
        {{"--headless", "--sim-report", "r.json"}, "--sim-report works only with --simulate"},
        {{"--headless", "--app-dir"}, "--app-dir needs a folder"},
        {{"--headless", "--app-dir="}, "--app-dir needs a folder"},
        {{"--simulate="}, "--simulate= needs a scenario file name"},
        {{"--headless=yes"}, "--headless takes no value"},
        {{"race"}, "unknown argument 'race'"},
    };
    for (const Case& c : cases) {
        const auto p = parse_command_line(c.args);
        EXPECT_FALSE(p.options) << c.error;
        EXPECT_EQ(p.error, c.error);
    }
}

TEST(CommandLine, HelpListsEveryExitStatus) {
    const std::string help = usage_text();
    EXPECT_NE(help.find(exit_status_help()), std::string::npos);
    for (const char* line :
         {"  0   the run completed, or was stopped with F8\n",
          "  3   the game was not found at the start\n", "  9   the game closed during the run\n",
          "  10  another Korvane runs in this application folder\n"}) {
        // The spaces are part of the check: one-digit and two-digit statuses are padded so that
        // their texts start in the same column.
        EXPECT_NE(help.find(line), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace korvane
