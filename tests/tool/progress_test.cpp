// The progress line: when it is drawn, how often, how wide, and never into
// the member's bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "test_support.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using taz::test::TarMember;
using taz::test::TempDir;
using taz::test::Terminal;
using taz::test::ToolOutcome;
using taz::test::ToolSetup;

// Longer than the half second before the line is drawn.
constexpr auto kStall = std::chrono::milliseconds(800);

std::string read_all(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;  // a terminal whose other side closed says EIO
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// The rows drawn on the line: the text between carriage returns, without the
// "erase to the end of the row" sequence.
std::vector<std::string> drawn_rows(const std::string& err) {
  std::vector<std::string> rows;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\r', start);
    if (end == std::string::npos) end = err.size();
    std::string row = err.substr(start, end - start);
    for (std::size_t at = row.find("\033[K"); at != std::string::npos; at = row.find("\033[K")) {
      row.erase(at, 3);
    }
    if (!row.empty()) rows.push_back(row);
    start = end + 1;
  }
  return rows;
}

std::size_t columns(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

class ProgressTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "out");
    members_ = {{.name = "small", .data = "eighteen bytes....", .mtime = 1000000000},
                {.name = "tail-of-a-long-name",
                 .data = taz::test::pattern(1 << 20, 3),
                 .prefix = std::string(150, 'n')}};
    tar_ = dir_ / "a.tar";
    taz::test::write_file(tar_, taz::test::tar_archive(members_));
  }

  // Extracts member index into a FIFO that is read only after a stall, so
  // that the extraction lasts longer than the delay before the first line.
  ToolOutcome slow_extract(std::uint32_t index, ToolSetup setup, std::string* data = nullptr,
                           const fs::path& archive = {}) {
    const fs::path fifo = dir_ / "fifo";
    fs::remove(fifo);
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] {
      const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      std::this_thread::sleep_for(kStall);
      got = read_all(fd);
      close(fd);
    });
    setup.args.insert(setup.args.end(),
                      {"extract", archive.empty() ? tar_.string() : archive.string(),
                       std::to_string(index), "-o", fifo.string()});
    const ToolOutcome outcome = taz::test::run_tool(setup);
    reader.join();
    if (data != nullptr) *data = got;
    return outcome;
  }

  TempDir dir_;
  std::vector<TarMember> members_;
  fs::path tar_;
};

// Work done within the half second shows no line at all.
TEST_F(ProgressTest, QuickWorkDrawsNothing) {
  const ToolOutcome r =
      taz::test::run_tool({.args = {"--progress", "extract", tar_.string(), "0"}});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, members_[0].data);
  EXPECT_EQ(r.err, "");
}

// A longer extraction draws the line, fitted to 80 columns when the width
// is unknown, keeping the end of the name; the line is wiped at the end.
TEST_F(ProgressTest, SlowWorkDrawsAFittedLine) {
  std::string data;
  const ToolOutcome r = slow_extract(1, {.args = {"--progress"}}, &data);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(data, members_[1].data);
  const std::vector<std::string> rows = drawn_rows(r.err);
  ASSERT_FALSE(rows.empty()) << r.err;
  for (const std::string& row : rows) {
    EXPECT_LE(columns(row), 79u) << row;
    EXPECT_TRUE(row.starts_with("...")) << row;
    EXPECT_NE(row.find("tail-of-a-long-name  "), std::string::npos) << row;
  }
  EXPECT_NE(rows.back().find("100%"), std::string::npos) << rows.back();
  EXPECT_TRUE(r.err.ends_with("\r\033[K")) << "the line is wiped";
}

// On a terminal the line takes the terminal's width.
TEST_F(ProgressTest, TheLineFitsTheTerminal) {
  Terminal terminal(40);
  std::string err;
  std::thread reader([&] { err = read_all(terminal.master); });
  const ToolOutcome r = slow_extract(1, {.stderr_fd = terminal.slave});
  close(terminal.slave);
  terminal.slave = -1;
  reader.join();
  EXPECT_EQ(r.exit_status, 0);
  const std::vector<std::string> rows = drawn_rows(err);
  ASSERT_FALSE(rows.empty()) << err;
  for (const std::string& row : rows) EXPECT_LE(columns(row), 39u) << row;
}

// With the member's bytes going to the terminal, the line would mix into
// them: it is not drawn, even when asked for.
TEST_F(ProgressTest, NoLineWhenTheBytesGoToTheTerminal) {
  for (const char* flag : {"", "--progress"}) {
    SCOPED_TRACE(flag);
    Terminal terminal(80);
    std::string screen;
    std::thread reader([&] {
      std::this_thread::sleep_for(kStall);
      screen = read_all(terminal.master);
    });
    ToolSetup setup{.stdout_fd = terminal.slave, .stderr_fd = terminal.slave};
    if (*flag != '\0') setup.args.push_back(flag);
    setup.args.insert(setup.args.end(), {"extract", tar_.string(), "1"});
    const ToolOutcome r = taz::test::run_tool(setup);
    close(terminal.slave);
    terminal.slave = -1;
    reader.join();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(screen == members_[1].data) << "the screen holds more than the member's bytes";
  }
}

// For a lone compressed file the percentage is the part of the file read,
// which follows the bytes written (the filter's own figure is an estimate).
TEST_F(ProgressTest, LoneCompressedFileShowsThePartRead) {
  const std::size_t size = 8 << 20;
  const fs::path lone = dir_ / "data.Z";
  taz::test::write_file(lone, taz::test::compress_bytes(taz::test::pattern(size, 8)));
  const ToolOutcome r = slow_extract(0, {.args = {"--progress"}}, nullptr, lone);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::vector<std::string> rows = drawn_rows(r.err);
  ASSERT_FALSE(rows.empty());
  for (const std::string& row : rows) {
    unsigned percent = 0;
    double mebibytes = 0;
    char unit[4] = {};
    ASSERT_EQ(std::sscanf(row.c_str(), "data  %u%%  %lf %3s", &percent, &mebibytes, unit), 3)
        << row;
    const double bytes = std::string(unit) == "MiB"   ? mebibytes * (1 << 20)
                         : std::string(unit) == "KiB" ? mebibytes * 1024
                                                      : mebibytes;
    EXPECT_NEAR(percent, bytes * 100 / static_cast<double>(size), 3.0) << row;
  }
}

// The columns a terminal gives text: two for the CJK characters the tests
// use, one for any other code point.
std::size_t display_columns(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t c = lead;
    if (length == 3 && i + 2 < text.size()) {
      c = ((lead & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
          (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    }
    n += c >= 0x3000 && c <= 0x9FFF ? 2 : 1;
    i += length;
  }
  return n;
}

// A name of wide characters (two columns each) is fitted by the columns it
// takes, so the line never wraps on the terminal.
TEST_F(ProgressTest, WideCharactersTakeTwoColumns) {
  std::string name;
  for (int i = 0; i < 30; ++i) name += i % 2 == 0 ? "\xe6\x97\xa5" : "\xe8\xaa\x9e";  // 日語
  const fs::path wide = dir_ / "wide.tar";
  taz::test::write_file(
      wide, taz::test::tar_archive({{.name = name, .data = taz::test::pattern(1 << 20, 5)}}));
  Terminal terminal(40);
  std::string err;
  std::thread reader([&] { err = read_all(terminal.master); });
  const ToolOutcome r = slow_extract(0, {.stderr_fd = terminal.slave}, nullptr, wide);
  terminal.close_slave();
  reader.join();
  EXPECT_EQ(r.exit_status, 0);
  const std::vector<std::string> rows = drawn_rows(err);
  ASSERT_FALSE(rows.empty()) << err;
  for (const std::string& row : rows) {
    EXPECT_LE(display_columns(row), 39u) << row;
    EXPECT_GE(display_columns(row), 30u) << "the label is cut short: " << row;
    EXPECT_TRUE(row.starts_with("...\xe6\x97\xa5") || row.starts_with("...\xe8\xaa\x9e")) << row;
  }
}

// A lone compressed file from a pipe has no size to take a part of: the
// line shows the bytes written and the rate, with no percentage.
TEST_F(ProgressTest, NoPercentageWhereTheInputSizeIsUnknown) {
  const std::string data = taz::test::pattern(8 << 20, 8);
  taz::test::FifoWriter fifo(dir_ / "data.Z", taz::test::compress_bytes(data));
  std::string got;
  const ToolOutcome r = slow_extract(0, {.args = {"--progress"}}, &got, fifo.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(got == data);
  const std::vector<std::string> rows = drawn_rows(r.err);
  ASSERT_FALSE(rows.empty());
  for (const std::string& row : rows) {
    double amount = 0;
    char unit[4] = {};
    EXPECT_EQ(std::sscanf(row.c_str(), "data  %lf %3s", &amount, unit), 2) << row;
    EXPECT_EQ(row.find('%'), std::string::npos) << row;
    EXPECT_NE(row.find("/s"), std::string::npos) << row;
  }
}

// Listing up to a late member takes time of its own (here the archive comes
// through a pipe that stalls half way): the line shows the listing's
// progress then, the members passed and the bytes read.
TEST_F(ProgressTest, TheListingBeforeTheMemberShowsProgress) {
  std::vector<TarMember> many;
  for (int i = 0; i < 4000; ++i) {
    many.push_back({.name = std::string("f").append(std::to_string(i)), .data = "x"});
  }
  many.push_back({.name = "last", .data = "the last member\n"});
  const std::string bytes = taz::test::tar_archive(many);
  const fs::path fifo = dir_ / "slow.tar";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    const std::size_t half = bytes.size() / 2;
    EXPECT_EQ(write(fd, bytes.data(), half), static_cast<ssize_t>(half));
    std::this_thread::sleep_for(kStall);
    EXPECT_EQ(write(fd, bytes.data() + half, bytes.size() - half),
              static_cast<ssize_t>(bytes.size() - half));
    close(fd);
  });
  const ToolOutcome r =
      taz::test::run_tool({.args = {"--progress", "extract", fifo.string(), "--name", "last"}});
  writer.join();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "the last member\n");
  const std::vector<std::string> rows = drawn_rows(r.err);
  ASSERT_FALSE(rows.empty()) << "nothing was shown while listing";
  for (const std::string& row : rows) {
    unsigned members = 0;
    const std::size_t at = row.find("listing: ");
    ASSERT_NE(at, std::string::npos) << row;
    EXPECT_EQ(std::sscanf(row.c_str() + at, "listing: %u members", &members), 1) << row;
    EXPECT_GT(members, 0u);
    EXPECT_LE(members, 4001u);
    EXPECT_NE(row.find("B/s"), std::string::npos) << row;
    EXPECT_LE(columns(row), 79u) << row;
  }
}

// -o /dev/stderr writes the bytes where the line would go: no line then.
TEST_F(ProgressTest, NoLineIntoTheOutputItself) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(kStall);
    got = read_all(pipe_fds[0]);
  });
  const ToolOutcome r = taz::test::run_tool(
      {.args = {"--progress", "extract", tar_.string(), "1", "-o", "/dev/stderr"},
       .stderr_fd = pipe_fds[1]});
  close(pipe_fds[1]);
  reader.join();
  close(pipe_fds[0]);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(got == members_[1].data) << "the output holds more than the member's bytes";
}

// extract --all draws one line for the whole run, at most ten times a second,
// however many members there are.
TEST_F(ProgressTest, ExtractAllDrawsOneLineForTheRun) {
  std::vector<TarMember> many;
  for (int i = 0; i < 3000; ++i) many.push_back({.name = "d/f" + std::to_string(i), .data = "x"});
  const fs::path archive = dir_ / "many.tar";
  taz::test::write_file(archive, taz::test::tar_archive(many));
  const auto started = std::chrono::steady_clock::now();
  const ToolOutcome r = taz::test::run_tool({.args = {"--progress", "extract", archive.string(),
                                                      "--all", "-C", (dir_ / "many").string()}});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::vector<std::string> rows = drawn_rows(r.err);
  EXPECT_LE(rows.size(), static_cast<std::size_t>(seconds * 10) + 2) << r.err.size() << " bytes";
  // Entries come as the archive is read, so the line counts those written.
  unsigned long last = 0;
  for (const std::string& row : rows) {
    const std::size_t open = row.rfind("  [");
    ASSERT_NE(open, std::string::npos) << row;
    const unsigned long written = std::stoul(row.substr(open + 3));
    EXPECT_GE(written, last) << row;
    EXPECT_LE(written, 3000u) << row;
    last = written;
    EXPECT_LE(columns(row), 79u) << row;
  }
}

}  // namespace
