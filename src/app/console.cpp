/*
 * Everything the program shows on standard error is built here: the colour decision, status lines
 * with control characters escaped, the animated banner and the live progress line. The free
 * functions build strings, and write_stderr flushes each piece so lines redrawn in place appear at
 * once. ProgressDisplay keeps one line per stage under a single mutex: set_stage switches between
 * a spinner, redrawn by a background thread every 100 ms, and a percentage bar, and it ends the
 * line when the stage changes or reaches 100. Callers stop the display before printing their own
 * lines, and the destructor stops it too.
 */
#include "app/console.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace arok {

namespace {

constexpr std::string_view kSpinnerFrames[10] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  // Progress redraws end without a newline, so each write is flushed to make it visible at once.
  std::fflush(stderr);
}

// Number of UTF-8 code points (continuation bytes are not counted).
std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // Only bytes of the form 10xxxxxx are continuation bytes, so this counts one per code point: a
    // two-byte character counts 1.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Length of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
std::size_t utf8_sequence_length(unsigned char lead) {
  // F0..F7 lead four-byte sequences, E0..EF three and C0..DF two. F8 and above, and stray
  // continuation bytes, count as one byte, so a caller stepping by this length always moves
  // forward.
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Atomic so that any thread can read the quiet flag without a lock.
std::atomic<bool> g_quiet{false};

}  // namespace

void set_console_quiet(bool quiet) { g_quiet.store(quiet); }
bool console_quiet() { return g_quiet.load(); }

std::string clock_text(std::uint64_t seconds) {
  char text[32];
  // 3725 s gives h=1, m=2, s=5 and prints "1:02:05". 65 s prints "1:05": without hours the minutes
  // are not padded.
  const std::uint64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(h),
                  static_cast<unsigned long long>(m), static_cast<unsigned long long>(s));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(m),
                  static_cast<unsigned long long>(s));
  }
  return text;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

bool color_enabled() {
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* force = std::getenv("FORCE_COLOR");
  if (force != nullptr && force[0] != '\0' && std::string_view(force) != "0") return true;
  return stderr_is_terminal();
}

bool control_sequences_enabled() { return stderr_is_terminal() || color_enabled(); }

std::string colored(std::string_view color, std::string_view text, bool colour) {
  std::string out;
  if (colour) {
    // The exact final size is reserved, so the three appends allocate once.
    out.reserve(color.size() + text.size() + esc::reset.size());
    out.append(color).append(text).append(esc::reset);
  } else {
    out.assign(text);
  }
  return out;
}

std::string printable_text(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C1 controls arrive as UTF-8 (C2 80..C2 9F); some terminals act on them.
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || c1) {
      // For a C1 pair the index moves past the C2 byte and only the second byte is shown, so C2 9B
      // becomes a single \x9b.
      const unsigned v = c1 ? static_cast<unsigned char>(text[++i]) : c;
      out += "\\x";
      // High nibble first, lower case: ESC (0x1B) becomes \x1b.
      out += kHex[v >> 4];
      out += kHex[v & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string status_line(std::string_view marker, std::string_view marker_color, std::string_view text, bool colour) {
  std::string out = colored(marker_color, marker, colour);
  out += ' ';
  // The text names files, and a file name may hold anything: nothing in it
  // reaches the terminal as a control character.
  out += colored(esc::bright_white, printable_text(text), colour);
  out += '\n';
  return out;
}

void print_error(std::string_view text) { write_stderr(status_line("✖", esc::red, text, color_enabled())); }

std::string binaural_dropped_warning(std::uint32_t channels) {
  // Exactly one channel switches the wording: 1 gives "1 channel names ... is", 3 gives "3
  // channels name ... are".
  return "binaural: " + std::to_string(channels) + (channels == 1 ? " channel names" : " channels name") +
         " no loudspeaker and " + (channels == 1 ? "is" : "are") + " not heard in the rendering";
}

void print_warning(std::string_view text) { write_stderr(status_line("!", esc::yellow, text, color_enabled())); }

void print_success(std::string_view text) {
  // Quiet suppresses only success lines; errors and warnings above ignore it.
  if (console_quiet()) return;
  write_stderr(status_line("✔", esc::bright_green, text, color_enabled()));
}

std::string banner_text(std::string_view word, bool colour) {
  static constexpr std::string_view kCycle[6] = {esc::bright_red,  esc::bright_yellow, esc::bright_green,
                                                 esc::bright_cyan, esc::bright_blue,   esc::bright_magenta};
  std::string plain = "))) AROK:";
  plain.append(word).append(" (((");
  // The padding counts bytes, not code points: "))) AROK:3D (((" is 15 bytes and gets 5 blanks.
  if (plain.size() < 20) plain.append(20 - plain.size(), ' ');
  if (!colour) return plain;
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < plain.size();) {
    // Each step takes a whole UTF-8 sequence, clamped to what is left, so a colour code is never
    // inserted inside a multi-byte character.
    const std::size_t len = std::min(utf8_sequence_length(static_cast<unsigned char>(plain[i])), plain.size() - i);
    // Blanks get no colour and do not advance the cycle, so the colours run on across the gaps.
    if (plain[i] != ' ') {
      out.append(kCycle[next % 6]);
      ++next;
    }
    out.append(plain, i, len);
    i += len;
  }
  out.append(esc::reset);
  return out;
}

void print_banner() {
  if (console_quiet()) return;
  const bool colour = color_enabled();
  const bool terminal = stderr_is_terminal() && std::getenv("NO_COLOR") == nullptr;
  // When redrawn in place, clearing to the end of the line removes what is left of a wider earlier
  // frame.
  const std::string_view eol = control_sequences_enabled() ? esc::clear_eol : std::string_view{};
  auto draw = [&](std::string_view word) {
    // The carriage return goes to column 0, so each frame overwrites the line the cursor moved up
    // to.
    std::string line = "\r";
    line += banner_text(word, colour);
    line.append(eol);
    line += '\n';
    write_stderr(line);
  };
  write_stderr("\n\n");
  if (terminal) {
    static constexpr std::string_view kWords[4] = {"₃ᴅ", "3D", "³ᴰ", "3D"};
    write_stderr(esc::hide_cursor);
    // Eight frames 140 ms apart go through the four words twice. Each frame after the first moves
    // up one line, because every draw ends with a newline.
    for (int i = 0; i < 8; ++i) {
      if (i != 0) write_stderr(esc::cursor_up);
      draw(kWords[i % 4]);
      sleep_ms(140);
    }
    // A last frame overwrites the animation with plain "3D" before the cursor is shown again.
    write_stderr(esc::cursor_up);
    draw("3D");
    write_stderr(esc::show_cursor);
  } else {
    draw("3D");
  }
  std::string tail = "\n";
  tail += colored(esc::dim, kVersion, colour);
  tail.append(eol);
  tail += "\n\n";
  write_stderr(tail);
}

std::string label_cell(std::string_view label, bool colour) {
  std::string out;
  if (colour) {
    out.append(esc::bold).append(esc::bright_white).append(label).append(esc::reset);
  } else {
    out.assign(label);
  }
  const std::size_t n = utf8_length(label);
  // The width counts code points of the label only, so colour codes and multi-byte labels still
  // line up at 16 columns. Labels of 16 or more get no padding.
  if (n < 16) out.append(16 - n, ' ');
  return out;
}

std::string progress_bar(int percent) {
  const int q = std::min(std::max(percent, 0), 100);
  // Rounds to the nearest of 24 cells: 50% gives (1200+50)/100 = 12, 2% gives 98/100 = 0, 3% gives
  // 122/100 = 1.
  const int full = (q * 24 + 50) / 100;
  std::string out = "[";
  for (int i = 0; i < 24; ++i) out += i < full ? "█" : "░";
  out += ']';
  return out;
}

// ---------------------------------------------------------------------------

ProgressDisplay::ProgressDisplay()
    : ProgressDisplay(console_quiet() ? ConsoleSink{} : ConsoleSink{write_stderr}, color_enabled(),
                      stderr_is_terminal(), {}, control_sequences_enabled()) {}

ProgressDisplay::ProgressDisplay(ConsoleSink sink, bool colour, bool terminal, ConsoleClock clock,
                                 bool control_sequences)
    : sink_(std::move(sink)),
      clock_(std::move(clock)),
      colour_(colour),
      terminal_(terminal),
      control_sequences_(control_sequences) {}

// Stopping here joins the spinner thread before its std::thread member is destroyed (destroying it
// while joinable would end the program) and shows the cursor again.
ProgressDisplay::~ProgressDisplay() { stop(); }

ProgressCallback ProgressDisplay::callback() {
  // The callback captures this, so it must not be called after the display is destroyed.
  return [this](std::string_view stage, int percent) { set_stage(stage, percent); };
}

std::chrono::steady_clock::time_point ProgressDisplay::now() const {
  // A clock given for tests replaces steady_clock.
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void ProgressDisplay::write(std::string_view text) {
  // The default constructor passes an empty sink when quiet, so every write is dropped while the
  // line state still updates.
  if (sink_) sink_(text);
}

void ProgressDisplay::draw(const std::string& line) {
  // The cursor is hidden on the first draw on a terminal and shown again only by stop.
  if (terminal_ && !cursor_hidden_) {
    write(esc::hide_cursor);
    cursor_hidden_ = true;
  }
  std::string out = "\r";
  out += line;
  if (control_sequences_) out.append(esc::clear_eol);
  write(out);
  // last_draw_ feeds the 50 ms throttle in set_stage.
  last_draw_ = now();
  has_drawn_ = true;
  line_open_ = true;
}

std::string ProgressDisplay::spinner_line() const {
  // frame_ modulo 10 picks the glyph. Bar redraws also advance frame_, so the glyph keeps turning
  // while percentages arrive.
  std::string out = colored(esc::bright_cyan, kSpinnerFrames[frame_ % 10], colour_);
  out += ' ';
  out += label_cell(label_, colour_);
  out += ' ';
  out += colored(esc::dim, "working", colour_);
  return out;
}

std::string ProgressDisplay::bar_line() const {
  std::string out = colored(esc::bright_cyan, kSpinnerFrames[frame_ % 10], colour_);
  out += ' ';
  out += label_cell(label_, colour_);
  out += ' ';
  out += colored(esc::cyan, progress_bar(percent_), colour_);
  out += ' ';
  std::string pct = std::to_string(percent_) + "%";
  if (colour_) {
    out.append(esc::bold).append(esc::bright_cyan).append(pct).append(esc::reset);
  } else {
    out += pct;
  }
  if (terminal_) {
    const std::string timing = timing_text();
    if (!timing.empty()) out += "  " + colored(esc::dim, timing, colour_);
  }
  return out;
}

void ProgressDisplay::set_media_seconds(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  media_seconds_ = std::isfinite(seconds) && seconds > 0.0 ? seconds : 0.0;
}

std::string ProgressDisplay::timing_text() const {
  const double elapsed = std::chrono::duration<double>(now() - stage_start_).count();
  // A negative or NaN elapsed time gives no timing text.
  if (!(elapsed >= 0.0)) return {};
  std::string out = clock_text(static_cast<std::uint64_t>(elapsed)) + " elapsed";
  // Below a tenth of a second or one percent the rates are noise.
  if (percent_ < 1 || elapsed < 0.1) return out;
  const double done = percent_ / 100.0;
  if (media_seconds_ > 0.0) {
    char speed[32];
    // Speed is audio seconds done per wall-clock second: 600 s of media at 50% after 30 s gives
    // 600 * 0.5 / 30 = 10.0.
    std::snprintf(speed, sizeof speed, ", %.1f\xC3\x97 real time", media_seconds_ * done / elapsed);
    out += speed;
  }
  // Time left is a straight-line extrapolation: 30 s for 25% gives 30 * 0.75 / 0.25 = 90 s left.
  const double left = elapsed * (1.0 - done) / done;
  out += ", " + clock_text(static_cast<std::uint64_t>(std::llround(left))) + " left";
  return out;
}

std::string ProgressDisplay::finished_line() const {
  std::string out = colored(esc::bright_green, "✔", colour_);
  out += ' ';
  out += label_cell(label_, colour_);
  out += ' ';
  out += colored(esc::green, progress_bar(100), colour_);
  out += ' ';
  out += colored(esc::bright_green, "100%", colour_);
  return out;
}

void ProgressDisplay::set_stage(std::string_view label, int percent) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool label_changed = label != label_;
  if (label_changed) {
    // The spinner is stopped first; otherwise its thread could redraw the old label over the new
    // stage.
    stop_spinner_locked(lock);
    if (line_open_) {
      std::string out;
      // An unfinished spinner or bar is erased, where control sequences are allowed, before the
      // newline, so only finished stages stay on screen.
      if (percent_ < 100) {
        out += '\r';
        if (control_sequences_) out.append(esc::clear_eol);
      }
      out += '\n';
      write(out);
      line_open_ = false;
    }
    label_.assign(label);
    // -2 means nothing has been drawn yet in this stage; -1 means the spinner is showing.
    percent_ = -2;
    frame_ = 0;
    has_drawn_ = false;
    stage_start_ = now();
  }

  // A negative percent asks for the spinner. Its thread starts only once and keeps animating while
  // the percent stays negative.
  if (percent < 0) {
    percent_ = -1;
    draw(spinner_line());
    start_spinner_locked();
    return;
  }

  // Any percentage stops the spinner before the bar is drawn, so the thread and the bar never draw
  // in turn.
  stop_spinner_locked(lock);
  const int n = std::min(percent, 100);
  // A repeated 100 for a stage already finished, with no line open, is ignored so the finished
  // line is not printed twice.
  if (n == 100 && label_ == finished_label_ && !line_open_) return;
  if (!label_changed && n == percent_) return;
  // Redraws within 50 ms of the last one are dropped. The first draw of a stage, a new label and
  // 100 always get through.
  if (!label_changed && n < 100 && has_drawn_ && now() - last_draw_ <= std::chrono::milliseconds(50)) {
    return;
  }
  percent_ = n;
  if (n == 100) {
    draw(finished_line());
    write("\n");
    line_open_ = false;
    // Resetting to -2 and recording the label lets the check above swallow later 100s for the same
    // stage.
    percent_ = -2;
    finished_label_ = label_;
  } else {
    ++frame_;
    draw(bar_line());
  }
}

void ProgressDisplay::stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  stop_spinner_locked(lock);
  if (line_open_) {
    write("\n");
    line_open_ = false;
    percent_ = -2;
  }
  if (cursor_hidden_) {
    write(esc::show_cursor);
    cursor_hidden_ = false;
  }
}

void ProgressDisplay::start_spinner_locked() {
  // Only one spinner thread runs at a time.
  if (thread_running_) return;
  stop_request_ = false;
  thread_running_ = true;
  thread_ = std::thread([this] { spinner_main(); });
}

void ProgressDisplay::stop_spinner_locked(std::unique_lock<std::mutex>& lock) {
  if (!thread_running_) return;
  stop_request_ = true;
  wake_.notify_all();
  std::thread t = std::move(thread_);
  // The spinner thread needs the mutex to leave its wait, so the lock is dropped while joining;
  // holding it would deadlock. The thread was moved out first, so a caller that takes the lock
  // meanwhile sees no thread to join.
  lock.unlock();
  // Joining is skipped when called on the spinner thread itself, which cannot join itself.
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  lock.lock();
  thread_running_ = false;
  stop_request_ = false;
}

void ProgressDisplay::spinner_main() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_request_) {
    // The predicate form returns true once a stop is requested and false after 100 ms, and each
    // false return leads to one redraw.
    if (wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_request_; })) {
      break;
    }
    // The spinner redraws only while the stage is still in spinner mode with its line open.
    if (percent_ == -1 && line_open_) {
      ++frame_;
      draw(spinner_line());
    }
  }
}

}  // namespace arok
