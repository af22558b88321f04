/*
 * Checks the console's colour rule from NO_COLOR and FORCE_COLOR, its status, banner, bar and
 * label strings, and `ProgressDisplay`. Every display here writes through a Recorder sink and
 * reads time from a Recorder clock, so output and throttling can be checked exactly. The spinner
 * thread writes through the same sink as the test thread, so the Recorder locks its text.
 * `EnvGuard` changes the environment for a single case and puts the old value back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/console.h"

namespace arok {
namespace {

// Sets or clears an environment variable for the lifetime of the object.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // The old value is copied because a later `setenv` may invalidate the pointer that `getenv`
    // returned.
    if (had_) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; string literals do.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

TEST(ColorRule, NoColorBeatsForceColorAndForceZeroDoesNotForce) {
  // Where nothing forces colour, the expected result is whatever the real stderr is.
  const bool tty = stderr_is_terminal();
  struct Case {
    const char* no_color;
    const char* force_color;
    bool expected;
  };
  const Case cases[] = {
      {"", "1", false},                                                      // NO_COLOR set to anything, even empty
      {"0", "1", false},                                                     // ... even "0"
      {nullptr, "1", true},    {nullptr, "yes", true}, {nullptr, "0", tty},  // FORCE_COLOR=0 does not force
      {nullptr, "", tty},                                                    // empty does not force
      {nullptr, nullptr, tty},
  };
  for (const Case& c : cases) {
    // Both guards are destroyed at the end of each iteration, so every case starts from the
    // original environment.
    EnvGuard a("NO_COLOR", c.no_color);
    EnvGuard b("FORCE_COLOR", c.force_color);
    EXPECT_EQ(color_enabled(), c.expected) << "NO_COLOR=" << (c.no_color ? c.no_color : "(unset)")
                                           << " FORCE_COLOR=" << (c.force_color ? c.force_color : "(unset)");
  }
}

TEST(StatusLines, MarkerBlankTextNewline) {
  EXPECT_EQ(status_line("✖", esc::red, "open: I/O error", false), "✖ open: I/O error\n");
  // With colour, the marker and the text each get their own escape and a reset; the blank and the
  // newline stay plain.
  EXPECT_EQ(status_line("✖", esc::red, "x", true), "\033[31m✖\033[0m \033[97mx\033[0m\n");
  EXPECT_EQ(status_line("!", esc::yellow, "w", true), "\033[33m!\033[0m \033[97mw\033[0m\n");

  // NO_COLOR keeps the print helpers uncoloured even on a terminal, so the captured text can be
  // compared exactly.
  EnvGuard a("NO_COLOR", "1");
  testing::internal::CaptureStderr();
  print_error("e");
  print_warning("w");
  print_success("Done: out.wav");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "✖ e\n! w\n✔ Done: out.wav\n");
}

TEST(Banner, PaddedToTwentyBytesAndRainbowSkipsBlanks) {
  // The banner is 15 bytes, so 5 blanks pad it to 20.
  EXPECT_EQ(banner_text("3D", false), "))) AROK:3D (((     ");
  // "₃ᴅ" is 6 bytes: 19 bytes before padding.
  EXPECT_EQ(banner_text("₃ᴅ", false), "))) AROK:₃ᴅ ((( ");
  // Each non-blank character (a whole UTF-8 sequence) takes the next colour;
  // blanks get none and do not advance the cycle.
  EXPECT_EQ(banner_text("₃ᴅ", true),
            "\033[91m)\033[93m)\033[92m) \033[96mA\033[94mR\033[95mO\033[91mK\033[93m:"
            "\033[92m₃\033[96mᴅ \033[94m(\033[95m(\033[91m( \033[0m");
}

TEST(Banner, RedirectedOutputHasNoAnimationNorCursorSequences) {
  // On a terminal the banner is animated, so the exact text is checked only for redirected output.
  if (stderr_is_terminal()) GTEST_SKIP() << "stderr is a terminal";
  EnvGuard a("NO_COLOR", "1");
  testing::internal::CaptureStderr();
  print_banner();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n\n\r))) AROK:3D (((     \n\n0.5.9\n\n");
}

TEST(ProgressBar, CellsRoundToNearest) {
  // The bar has 24 cells, each full cell being about p*24/100 rounded: 50 gives 12, 1 gives 0.24
  // and so 0, and 3 gives 0.72 and so 1. Out-of-range input is clamped to 0 or 100.
  auto full_cells = [](int p) {
    const std::string bar = progress_bar(p);
    int n = 0;
    // The step is 3 because "█" takes three UTF-8 bytes.
    for (std::size_t i = 0; (i = bar.find("█", i)) != std::string::npos; i += 3) ++n;
    return n;
  };
  EXPECT_EQ(full_cells(50), 12);
  EXPECT_EQ(full_cells(1), 0);
  EXPECT_EQ(full_cells(3), 1);
  EXPECT_EQ(full_cells(100), 24);
  EXPECT_EQ(full_cells(-5), 0);
  EXPECT_EQ(full_cells(250), 24);
  EXPECT_EQ(
      progress_bar(0), "[" + [] {
        std::string s;
        for (int i = 0; i < 24; ++i) s += "░";
        return s;
      }() + "]");
}

TEST(LabelCell, PaddedToSixteenCharacters) {
  EXPECT_EQ(label_cell("decode", false), "decode          ");
  EXPECT_EQ(label_cell("sixteen_chars_xx", false), "sixteen_chars_xx");
  EXPECT_EQ(label_cell("a-label-longer-than-16", false), "a-label-longer-than-16");
  // "Klänge" is 6 characters but 7 bytes, so 10 blanks follow it.
  EXPECT_EQ(label_cell("Klänge", false), "Klänge          ");  // characters, not bytes
  // The escapes take no width: 2 characters plus 14 blanks.
  EXPECT_EQ(label_cell("io", true), "\033[1m\033[97mio\033[0m              ");
}

// Records everything the display writes; the clock is driven by the test.
struct Recorder {
  // Taken by both the sink and `snapshot`, because the spinner thread appends from another thread.
  std::mutex mutex;
  std::string text;
  int writes = 0;
  // Time stands still until a test adds to this.
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};

  ConsoleSink sink() {
    // The lambda captures `this`, so the Recorder must outlive every display that uses its sink.
    return [this](std::string_view t) {
      std::lock_guard<std::mutex> lock(mutex);
      text.append(t);
      ++writes;
    };
  }
  ConsoleClock clock() {
    return [this] { return now; };
  }
  std::string snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return text;
  }
  static int count(const std::string& hay, std::string_view needle) {
    int n = 0;
    // Matches are counted without overlap.
    for (std::size_t i = 0; (i = hay.find(needle, i)) != std::string::npos; i += needle.size()) ++n;
    return n;
  }
};

TEST(ProgressDisplay, BarLineAndFinishedLineShapes) {
  Recorder rec;
  {
    // The inner scope lets the display be destroyed before `rec.text` is read.
    ProgressDisplay d(rec.sink(), false, false, rec.clock());
    d.set_stage("decode", 50);
    d.set_stage("decode", 100);
  }
  const std::string half = "⠙ decode           [" + std::string() + [] {
    std::string s;
    for (int i = 0; i < 12; ++i) s += "█";
    for (int i = 0; i < 12; ++i) s += "░";
    return s;
  }() + "] 50%";
  std::string full;
  for (int i = 0; i < 24; ++i) full += "█";
  // Each redraw starts with a carriage return and ends with an erase-to-end-of-line; only the
  // finished line ends with a newline.
  EXPECT_EQ(rec.text, "\r" + half + "\033[K" + "\r✔ decode           [" + full + "] 100%\033[K\n");
}

TEST(ProgressDisplay, FinishedStageIsDrawnOnce) {
  Recorder rec;
  ProgressDisplay d(rec.sink(), false, false, rec.clock());
  d.set_stage("write", 100);
  d.set_stage("write", 100);
  // A stage that is already finished is not redrawn, even for 250, which clamps to 100.
  d.set_stage("write", 250);
  d.stop();
  EXPECT_EQ(Recorder::count(rec.text, "100%"), 1);
}

TEST(ProgressDisplay, BarRedrawsAreLimitedTo50msButFinishIsAlwaysDrawn) {
  Recorder rec;
  ProgressDisplay d(rec.sink(), false, false, rec.clock());
  for (int p = 1; p <= 30; ++p) d.set_stage("decode", p);  // all at the same instant
  // Only the first draw at an instant gets out, so progress from 2 to 30 is dropped.
  EXPECT_EQ(Recorder::count(rec.text, "%"), 1);
  EXPECT_NE(rec.text.find(" 1%"), std::string::npos);
  rec.now += std::chrono::milliseconds(50);
  // A redraw needs strictly more than 50 ms since the last one.
  d.set_stage("decode", 31);  // exactly 50 ms: still too soon
  EXPECT_EQ(Recorder::count(rec.text, "%"), 1);
  rec.now += std::chrono::milliseconds(1);
  d.set_stage("decode", 32);
  EXPECT_EQ(Recorder::count(rec.text, "%"), 2);
  d.set_stage("decode", 100);  // not limited
  EXPECT_NE(rec.text.find("100%"), std::string::npos);
  d.stop();
}

TEST(ProgressDisplay, NewLabelClosesTheOpenLine) {
  Recorder rec;
  ProgressDisplay d(rec.sink(), false, false, rec.clock());
  d.set_stage("decode", 40);
  const std::size_t before = rec.text.size();
  d.set_stage("write", 10);
  // A new label first clears the open bar line and moves to the next line.
  EXPECT_EQ(rec.text.substr(before, 6), "\r\033[K\n\r");
  EXPECT_NE(rec.text.find("write"), std::string::npos);
  d.stop();
  EXPECT_EQ(rec.text.back(), '\n');
}

TEST(ProgressDisplay, TerminalBarShowsElapsedSpeedAndTimeLeft) {
  struct Case {
    bool terminal;
    double media_seconds;
    int seconds_in;
    int percent;
    std::string tail;  // after the percentage; empty: nothing
  };
  const std::vector<Case> cases = {
      // 10 minutes of audio, a quarter done after 20 s: 7.5x, 60 s left.
      {true, 600.0, 20, 25, "  0:20 elapsed, 7.5\u00d7 real time, 1:00 left"},
      // Unknown length: no speed, but the time left from the rate so far.
      {true, 0.0, 90, 50, "  1:30 elapsed, 1:30 left"},
      {true, 7200.0, 4000, 50, "  1:06:40 elapsed, 0.9\u00d7 real time, 1:06:40 left"},
      // Before one percent there is no rate to speak of.
      {true, 600.0, 3, 0, "  0:03 elapsed"},
      // A log file gets the plain bar, as before.
      {false, 600.0, 20, 25, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    Recorder rec;
    ProgressDisplay d(rec.sink(), false, c.terminal, rec.clock());
    d.set_media_seconds(c.media_seconds);
    // -1 marks the start of the stage, and `stop` ends its spinner. The clock then advances and
    // the text is cleared, so that only the next draw is inspected.
    d.set_stage("decode", -1);  // the stage starts here
    d.stop();
    rec.now += std::chrono::seconds(c.seconds_in);
    rec.text.clear();
    d.set_stage("decode", c.percent);
    const std::string pct = " " + std::to_string(c.percent) + "%";
    const std::size_t at = rec.text.find(pct);
    ASSERT_NE(at, std::string::npos) << rec.text;
    EXPECT_EQ(rec.text.substr(at + pct.size()), c.tail + "\033[K");
    d.stop();
  }
}

TEST(ClockText, MinutesAndHours) {
  EXPECT_EQ(clock_text(0), "0:00");
  EXPECT_EQ(clock_text(59), "0:59");
  EXPECT_EQ(clock_text(3599), "59:59");
  EXPECT_EQ(clock_text(3600), "1:00:00");
  // Hours do not wrap into days: 90061 s is 25 h 1 min 1 s.
  EXPECT_EQ(clock_text(90061), "25:01:01");
}

TEST(ProgressDisplay, CursorIsHiddenOnlyOnATerminalAndShownAgainAtStop) {
  for (bool terminal : {false, true}) {
    Recorder rec;
    {
      ProgressDisplay d(rec.sink(), false, terminal, rec.clock());
      d.set_stage("decode", 10);
      d.set_stage("decode", 20);
      d.stop();
    }
    // The cursor is hidden once and shown once, and neither happens off a terminal.
    EXPECT_EQ(Recorder::count(rec.text, "\033[?25l"), terminal ? 1 : 0);
    EXPECT_EQ(Recorder::count(rec.text, "\033[?25h"), terminal ? 1 : 0);
  }
}

TEST(ProgressDisplay, ColouredLinesUseTheirColours) {
  Recorder rec;
  ProgressDisplay d(rec.sink(), true, false, rec.clock());
  d.set_stage("x", 5);
  d.set_stage("x", 100);
  d.stop();
  // A running line colours its frame, label, bracket and percentage differently from a finished
  // line.
  EXPECT_NE(rec.text.find("\033[96m⠙\033[0m \033[1m\033[97mx\033[0m"), std::string::npos);
  EXPECT_NE(rec.text.find("\033[36m["), std::string::npos);
  EXPECT_NE(rec.text.find("\033[1m\033[96m5%\033[0m"), std::string::npos);
  EXPECT_NE(rec.text.find("\033[92m✔\033[0m"), std::string::npos);
  EXPECT_NE(rec.text.find("\033[32m["), std::string::npos);
  EXPECT_NE(rec.text.find("\033[92m100%\033[0m"), std::string::npos);
}

TEST(ProgressDisplay, SpinnerThreadIsJoinedByStopAndByANewStage) {
  Recorder rec;
  ProgressDisplay d(rec.sink(), false, false, rec.clock());
  d.set_stage("demux", -1);
  // A stage with -1 draws the first spinner frame at once, with "working" in place of a bar.
  EXPECT_EQ(rec.snapshot(), "\r⠋ demux            working\033[K");
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // A percentage stops the spinner before the bar is drawn.
  d.set_stage("demux", 100);
  const std::string after_bar = rec.snapshot();
  EXPECT_EQ(after_bar.substr(after_bar.size() - 1), "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // Unchanged text shows that the spinner thread was joined before the bar was drawn.
  EXPECT_EQ(rec.snapshot(), after_bar);  // nothing drawn once the thread is gone

  d.set_stage("resampling", -1);
  d.stop();
  const std::string stopped = rec.snapshot();
  EXPECT_EQ(stopped.back(), '\n');
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // `stop` joins the spinner thread of the "resampling" stage, so no redraw comes after the
  // closing newline.
  EXPECT_EQ(rec.snapshot(), stopped);
  // Every spinner redraw shows a valid frame of the right stage.
  EXPECT_EQ(stopped.find("?"), std::string::npos);
}

TEST(ProgressDisplay, CallbackForwardsToSetStage) {
  Recorder rec;
  ProgressDisplay d(rec.sink(), false, false, rec.clock());
  ProgressCallback cb = d.callback();
  // `report_progress` hands the label and percentage to `set_stage`, so 100 draws the finished
  // line.
  report_progress(cb, "save", 100);
  d.stop();
  EXPECT_NE(rec.text.find("✔ save"), std::string::npos);
}

}  // namespace
}  // namespace arok
