// Console presentation: colour rule, banner, status lines and the live
// progress line. Everything here writes to standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/progress.h"

namespace arok {

inline constexpr std::string_view kVersion = "0.5.9";

namespace esc {
inline constexpr std::string_view reset = "\033[0m";
inline constexpr std::string_view bold = "\033[1m";
inline constexpr std::string_view dim = "\033[2m";
inline constexpr std::string_view red = "\033[31m";
inline constexpr std::string_view green = "\033[32m";
inline constexpr std::string_view yellow = "\033[33m";
inline constexpr std::string_view cyan = "\033[36m";
inline constexpr std::string_view bright_red = "\033[91m";
inline constexpr std::string_view bright_green = "\033[92m";
inline constexpr std::string_view bright_yellow = "\033[93m";
inline constexpr std::string_view bright_blue = "\033[94m";
inline constexpr std::string_view bright_magenta = "\033[95m";
inline constexpr std::string_view bright_cyan = "\033[96m";
inline constexpr std::string_view bright_white = "\033[97m";
inline constexpr std::string_view clear_eol = "\033[K";
inline constexpr std::string_view cursor_up = "\033[1A";
inline constexpr std::string_view hide_cursor = "\033[?25l";
inline constexpr std::string_view show_cursor = "\033[?25h";
}  // namespace esc

// NO_COLOR (any value) disables colour; otherwise a non-empty FORCE_COLOR other
// than "0" enables it; otherwise colour follows whether standard error is a
// terminal. Evaluated at each call.
bool color_enabled();
bool stderr_is_terminal();

// Control sequences that are not colours (clear to end of line) are written
// only where something interprets them: a terminal, or when colour is forced.
bool control_sequences_enabled();

// color + text + reset when `colour`, else text.
std::string colored(std::string_view color, std::string_view text, bool colour);

// `text` with every control character but newline and tab (C0, DEL, and
// C1 in UTF-8) written out as \xNN, so that a file name holding escape
// sequences is shown, not obeyed, by a terminal.
std::string printable_text(std::string_view text);

// Status lines: marker, blank, text (made printable), newline.
std::string status_line(std::string_view marker, std::string_view marker_color, std::string_view text, bool colour);
void print_error(std::string_view text);
void print_warning(std::string_view text);
// The warning of a binaural rendering that left `channels` channels out
// (ids that name no loudspeaker).
std::string binaural_dropped_warning(std::uint32_t channels);
void print_success(std::string_view text);

// "))) AROK:" + word + " (((" padded to 20 bytes, each non-blank character in
// the next colour of the rainbow cycle when `colour`.
std::string banner_text(std::string_view word, bool colour);
// The banner animates only on a terminal and without NO_COLOR (a terminal
// that asks for no colour is taken to ask for no show either).
void print_banner();

// -q/--quiet: no banner, no progress line and no success line; errors,
// warnings and what was asked for explicitly (-v reports, loudness figures)
// still appear. Set once by the run before anything is shown.
void set_console_quiet(bool quiet);
bool console_quiet();

// "m:ss" or "h:mm:ss" for a count of whole seconds.
std::string clock_text(std::uint64_t seconds);

// Pieces of a progress line.
std::string label_cell(std::string_view label, bool colour);
std::string progress_bar(int percent);

// Writes all of its text to standard error (or, in tests, elsewhere).
using ConsoleSink = std::function<void(std::string_view)>;
using ConsoleClock = std::function<std::chrono::steady_clock::time_point()>;

// One live progress line per stage: a spinner (animated by a background
// thread) when a stage reports no percentage, else a bar. All state and every
// write made through the display are guarded by one mutex.
class ProgressDisplay {
 public:
  ProgressDisplay();
  // For tests: explicit sink, colour, terminal flag and clock.
  ProgressDisplay(ConsoleSink sink, bool colour, bool terminal, ConsoleClock clock = {}, bool control_sequences = true);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  void set_stage(std::string_view label, int percent);
  // The length of the input in seconds of audio, for the speed a terminal
  // progress line shows (0: unknown, no speed shown).
  void set_media_seconds(double seconds);
  // Joins the spinner, closes an open line and shows the cursor again.
  void stop();
  // A progress callback that forwards to set_stage.
  ProgressCallback callback();

 private:
  void write(std::string_view text);
  void draw(const std::string& line);
  std::string spinner_line() const;
  std::string bar_line() const;
  std::string finished_line() const;
  // Elapsed time in the stage, speed and time left, for a terminal.
  std::string timing_text() const;
  void start_spinner_locked();
  void stop_spinner_locked(std::unique_lock<std::mutex>& lock);
  void spinner_main();
  std::chrono::steady_clock::time_point now() const;

  std::mutex mutex_;
  std::condition_variable wake_;
  ConsoleSink sink_;
  ConsoleClock clock_;
  bool colour_ = false;
  bool terminal_ = false;
  bool control_sequences_ = true;
  bool cursor_hidden_ = false;
  std::string label_;
  std::string finished_label_;
  int percent_ = -2;
  bool line_open_ = false;
  unsigned frame_ = 0;
  bool thread_running_ = false;
  bool stop_request_ = false;
  std::thread thread_;
  std::chrono::steady_clock::time_point last_draw_{};
  std::chrono::steady_clock::time_point stage_start_{};
  double media_seconds_ = 0.0;
  bool has_drawn_ = false;
};

}  // namespace arok
