/*
 * Runs a live full-screen view of the machine with curses. The loop in top_view::run() joins three
 * steps that share the object's state: sample() reads the library's JSON into m_, draw() paints
 * from m_ without reading anew, and key() changes the view, order, filter or selection, sampling
 * again when other rows are needed. The selection is an index into the current list, with the
 * process's pid kept beside it so that it can be found again after the rows move. run_top() checks
 * the terminal and sets the locale before any of this starts.
 */
#include "top.h"

#include <curses.h>
#include <langinfo.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "output.h"
#include "signals.h"
#include "stop.h"
#include "table.h"
#include "telvar.h"

namespace telvar_cli {
namespace {

using json = nlohmann::json;

// The library keeps this many bytes of a process filter.
constexpr size_t k_max_filter = 127;
// The first figures cover at least this long after start.
constexpr double k_warmup = 0.25;
// The longest wait for a key: a stop signal is seen at least this often.
constexpr int k_max_wait_ms = 500;
// The values index k_library_sort in sample() and both name tables in draw_status(), so a key
// added or moved here has to be carried into those arrays.
enum class sort_key { cpu, memory, pid, time, io };
// processes and tree both fill machine::processes; cgroups and threads each have a list of their
// own.
enum class view { processes, tree, cgroups, threads };

// What the screen shows: one refresh of the library's figures.
struct process_row {
    long long pid = 0;
    std::string user, command, status;
    double cpu = 0;
    double memory = 0;
    double read = 0, write = 0;
    long long threads = 0;
    int depth = 0;  // in the tree
    std::string nice = "-", state = "?";
    // Negative means no figure, which cpu_time() prints as "-"; zero is a real reading.
    double seconds = -1;
    double start_ticks = -1;  // with the pid, names this very process
};

// One thread of the process whose threads are shown.
struct thread_row {
    long long tid = 0;
    std::string name, state, nice;
    double cpu = -1;  // no share yet at the first reading
    double seconds = -1;
    long long last_cpu = -1;
};

// The letter ps shows for the library's status word.
const char* state_letter(const std::string& status) {
    static const struct {
        const char* word;
        const char* letter;
    } k_states[] = {{"running", "R"}, {"sleeping", "S"}, {"disk sleep", "D"},
                    {"stopped", "T"}, {"tracing stop", "t"}, {"zombie", "Z"},
                    {"dead", "X"},    {"idle", "I"}};
    for (const auto& s : k_states) {
        if (status == s.word) return s.letter;
    }
    return "?";
}

// The monotonic clock keeps the refresh schedule steady when the wall clock is set.
double now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct cgroup_row {
    std::string path;
    // -1 marks a figure the document lacks; or_none() turns it into a dash, while a real 0 is
    // printed.
    double cpu = -1, memory = -1, read = -1, write = -1;
    long long processes = 0;
};

// One reading. The documents stay as JSON and are null when a query failed, which number() and
// text_of() accept. Of the three lists only the one the current view shows is filled; the others
// are empty.
struct machine {
    json load, system, cpu, memory, gpu;
    bool has_sensor = false;
    bool has_gpu = false;
    std::vector<process_row> processes;
    std::vector<cgroup_row> cgroups;
    std::vector<thread_row> threads;
};

// A document that is no object, a missing key and a value that is no number all give the fallback.
// The default of -1 is the mark that or_none() and cpu_time() read as missing, so callers that
// want a plain zero pass 0.
double number(const json& doc, const char* key, double fallback = -1) {
    if (!doc.is_object()) return fallback;
    auto it = doc.find(key);
    return it != doc.end() && it->is_number() ? it->get<double>() : fallback;
}

std::string text_of(const json& doc, const char* key) {
    if (!doc.is_object()) return "";
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

// Parses without exceptions: a null pointer or malformed text gives a null document, over which a
// loop runs zero times and from which lookups fall back.
json query(const char* text) {
    if (text == nullptr) return json();
    json doc = json::parse(text, nullptr, false);
    return doc.is_discarded() ? json() : doc;
}

// Text on the screen: control characters inert, cut to columns as the
// terminal counts them; in ASCII every other character shows as '?'.
class screen_text {
public:
    explicit screen_text(bool utf8) : utf8_(utf8) {}
    bool utf8() const { return utf8_; }

    // Walks the text one character at a time and stops before the first that would pass the limit.
    // A character two columns wide is left out when just one column remains, so the result may be
    // narrower than asked. One that the locale cannot decode or print becomes a single '?',
    // counted as one column.
    std::string fit(const std::string& raw, size_t columns) const {
        const std::string text = inert(raw);
        std::string out;
        size_t used = 0;
        std::mbstate_t state{};
        for (size_t i = 0; i < text.size();) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x80) {
                if (used + 1 > columns) break;
                out += static_cast<char>(c);
                ++used;
                ++i;
                continue;
            }
            // Takes the continuation bytes along with the first, so an undecodable sequence gives
            // one '?' and not one for each byte.
            size_t len = 1;
            while (i + len < text.size() &&
                   (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80)
                ++len;
            wchar_t wide = 0;
            int w = 1;
            bool shown = false;
            // The errors of mbrtowc() are huge size_t values and never equal len, so this accepts
            // only a sequence that decodes whole. wcwidth() then returns a negative width for what
            // cannot be printed.
            if (utf8_ && std::mbrtowc(&wide, text.data() + i, len, &state) == len) {
                w = wcwidth(wide);
                shown = w >= 0;
            }
            // A broken sequence leaves the conversion state undefined; starting afresh keeps it
            // from spoiling the next character.
            state = std::mbstate_t{};
            if (!shown) w = 1;
            // Combining marks have width 0 and so still join their letter when the line is already
            // full.
            if (used + static_cast<size_t>(w) > columns) break;
            if (shown) {
                out.append(text, i, len);
            } else {
                out += '?';
            }
            used += static_cast<size_t>(w);
            i += len;
        }
        return out;
    }

    // Measures what fit() would show, not the raw bytes, so replaced characters count as they
    // appear. The limit of size_t(-1) means no cut.
    size_t width(const std::string& text) const {
        const std::string fitted = fit(text, static_cast<size_t>(-1));
        if (!utf8_) return fitted.size();
        size_t used = 0;
        std::mbstate_t state{};
        for (size_t i = 0; i < fitted.size();) {
            wchar_t wide = 0;
            const size_t n = std::mbrtowc(&wide, fitted.data() + i, fitted.size() - i, &state);
            // The second test catches the error values, which are larger than any remaining
            // length; without it i would jump past the end.
            if (n == 0 || n > fitted.size() - i) break;
            const int w = wcwidth(wide);
            used += w < 0 ? 1 : static_cast<size_t>(w);
            i += n;
        }
        return used;
    }

    // "–" where a figure is missing (the machine has no such part).
    const char* none() const { return utf8_ ? "\u2013" : "-"; }

private:
    bool utf8_;
};

std::string format(const char* fmt, double value) {
    char out[64];
    std::snprintf(out, sizeof out, fmt, value);
    return out;
}

// Text that is already wide enough is returned whole: a long figure pushes its row to the right
// and loses no digits.
std::string pad_left(const std::string& text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Unlike pad_left() this also cuts, and it measures in screen columns. When a two-column character
// did not fit, the gap it leaves is filled with a space.
std::string pad_right(const std::string& text, size_t width, const screen_text& st) {
    const std::string cut = st.fit(text, width);
    const size_t w = st.width(cut);
    return w >= width ? cut : cut + std::string(width - w, ' ');
}

// CPU time as top shows it: minutes:seconds.hundredths, or hours once long.
std::string cpu_time(double seconds) {
    if (seconds < 0) return "-";
    char out[32];
    const long long whole = static_cast<long long>(seconds);
    if (whole < 6000) {
        std::snprintf(out, sizeof out, "%lld:%05.2f", whole / 60,
                      seconds - static_cast<double>(whole / 60 * 60));
    } else {
        std::snprintf(out, sizeof out, "%lldh%02lld", whole / 3600, whole / 60 % 60);
    }
    return out;
}

// Seconds are dropped once there are days: 3661 prints as "01:01:01" and 90061 as "1d 01:01".
std::string uptime(double seconds) {
    if (seconds < 0) return "-";
    const long long s = static_cast<long long>(seconds);
    char out[48];
    if (s >= 86400) {
        std::snprintf(out, sizeof out, "%lldd %02lld:%02lld", s / 86400, s / 3600 % 24,
                      s / 60 % 60);
    } else {
        std::snprintf(out, sizeof out, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    }
    return out;
}

// The caller formats the figure before the test, so shown may hold a formatted -1; it is discarded
// here.
std::string or_none(double value, const std::string& shown, const screen_text& st) {
    return value < 0 ? st.none() : shown;
}

// The colours and attributes of the screen's parts; plain attributes only
// under NO_COLOR or on a terminal without colours.
struct palette {
    bool colour = false;
    // Numbered from 1 because curses keeps pair 0 for the terminal's own colours.
    enum pair : short { label = 1, low, middle, high, title, selected };

    // Needs a screen already set up: has_colors() asks curses about the terminal. When it returns
    // early, no pair is defined and of() hands out the plain attributes instead.
    void start() {
        colour = has_colors() && std::getenv("NO_COLOR") == nullptr;
        if (!colour) return;
        start_color();
        // Makes -1 valid as a background in init_pair(), so the terminal's own background shows
        // behind the text.
        use_default_colors();
        init_pair(label, COLOR_CYAN, -1);
        init_pair(low, COLOR_GREEN, -1);
        init_pair(middle, COLOR_YELLOW, -1);
        init_pair(high, COLOR_RED, -1);
        init_pair(title, COLOR_BLACK, COLOR_GREEN);
        init_pair(selected, COLOR_BLACK, COLOR_CYAN);
    }
    attr_t of(pair p, attr_t plain) const {
        return colour ? static_cast<attr_t>(COLOR_PAIR(p)) : plain;
    }
    // Green below 60, yellow from 60, red from 90; without colours every level is bold.
    attr_t level(double percent) const {
        if (!colour) return A_BOLD;
        return of(percent >= 90 ? high : percent >= 60 ? middle : low, A_BOLD);
    }
};

// The screen: set up on construction, the terminal given back on
// destruction, whatever way the view ends.
class terminal {
public:
    terminal() {
        if (initscr() == nullptr) throw failure("cannot set up the terminal");
        // Keys arrive one by one without Enter and are not echoed over the picture; keypad() below
        // makes the arrows arrive as single KEY_ codes.
        cbreak();
        noecho();
        keypad(stdscr, TRUE);
        curs_set(0);
        // Esc is also the first byte of what arrow keys send. curses waits this many milliseconds
        // for the rest before it reports a plain Esc, so the key answers quickly.
        set_escdelay(25);
    }
    ~terminal() { endwin(); }
    // A copy would end curses a second time, while the first object still draws.
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;
};

class top_view {
public:
    top_view(double interval, bool utf8) : interval_(interval), st_(utf8) {}

    int run();

private:
    void sample();
    void sample_threads();
    void order();
    void order_threads();
    void draw();
    int draw_header();
    void draw_bar(int y, int x, int width, const std::string& label, double percent,
                  const std::string& right);
    void draw_list(int top_row, int rows);
    std::string process_line(const process_row& p) const;
    std::string thread_line(const thread_row& t) const;
    void draw_status();
    void draw_help();
    void draw_signal_menu();
    void put(int y, int x, const std::string& text, attr_t attr = A_NORMAL);
    bool key(int ch);
    void filter_key(int ch);
    void menu_key(int ch);
    void open_signal_menu();
    void open_threads();
    void close_threads();
    size_t row_count() const;
    void move_selection(long long by);

    double interval_;
    screen_text st_;
    palette colours_;
    machine m_;
    sort_key sort_ = sort_key::cpu;
    bool reverse_ = false;
    view view_ = view::processes;
    // The filter in force, handed to the library at each reading of the processes; empty shows
    // them all.
    std::string filter_;
    bool editing_filter_ = false;
    // The filter while it is edited; it reaches filter_ on Enter only, so Esc needs nothing
    // undone.
    std::string typed_;
    bool help_ = false;
    bool menu_ = false;
    size_t menu_at_ = 0;
    // The pid and start ticks are copied when the menu opens. Refreshes go on beneath the menu and
    // may reorder or drop the row, but the target stays the same.
    long long menu_pid_ = 0;
    unsigned long long menu_ticks_ = 0;
    // Takes the place of the key hints on the last line until the next key on the list clears it.
    std::string message_;
    // An index into the current view's list. A refresh may shorten that list, so draw_list()
    // clamps it; other code must compare it with the size first.
    size_t selected_ = 0;
    // The process the selection follows from one refresh to the next; -1 when the selection is
    // just a position.
    long long selected_pid_ = -1;
    // The index of the top row on the screen, kept by draw_list() so that the selected row stays
    // visible.
    size_t first_ = 0;
    // Rows the list had when last drawn, which is the step of PgUp and PgDn.
    int list_rows_ = 1;
    // The threads view: whose threads, and the view to go back to.
    long long threads_pid_ = 0;
    std::string threads_command_;
    view back_to_ = view::processes;
};

// Replaces the figures of the header, then reads the one list the current view needs. Code that
// changes view_ calls this afterwards, because the list of the new view is empty until then.
void top_view::sample() {
    m_.load = query(telvar_load());
    m_.system = query(telvar_system());
    m_.cpu = query(telvar_cpu());
    m_.memory = query(telvar_memory());
    if (m_.has_gpu) m_.gpu = query(telvar_gpu());
    // Emptied first, so a view never shows or acts on rows left by another.
    m_.processes.clear();
    m_.cgroups.clear();
    if (view_ == view::threads) {
        sample_threads();
        return;
    }
    if (view_ == view::cgroups) {
        for (const json& c : query(telvar_cgroups(0, 0))) {
            m_.cgroups.push_back({text_of(c, "path"), number(c, "cpu_percent"),
                                  number(c, "memory_current"), number(c, "read_bytes_sec"),
                                  number(c, "write_bytes_sec"),
                                  static_cast<long long>(number(c, "processes", 0))});
        }
        return;
    }
    // Adds a process and then its children, one level deeper, which flattens the tree in the order
    // it is drawn. A lambda cannot name itself, so it receives itself as self.
    auto add = [this](const json& p, int depth, auto& self) -> void {
        process_row row;
        row.pid = static_cast<long long>(number(p, "pid", 0));
        row.user = text_of(p, "user");
        row.command = text_of(p, "command");
        if (row.command.empty()) row.command = text_of(p, "name");
        row.status = text_of(p, "status");
        row.state = state_letter(row.status);
        row.cpu = number(p, "cpu_percent", 0);
        row.memory = number(p, "memory_bytes", 0);
        row.read = number(p, "read_bytes_sec", 0);
        row.write = number(p, "write_bytes_sec", 0);
        row.threads = static_cast<long long>(number(p, "threads", 0));
        // Nice, CPU time and start come with the list, from the stat line it reads anyway.
        const double nice = number(p, "nice", 1e9);
        if (nice < 1e9) row.nice = format("%.0f", nice);
        row.seconds = number(p, "cpu_seconds");
        row.start_ticks = number(p, "start_ticks");
        row.depth = depth;
        m_.processes.push_back(std::move(row));
        auto children = p.find("children");
        if (children != p.end() && children->is_array()) {
            for (const json& child : *children) self(child, depth + 1, self);
        }
    };
    // The filter is a setting of the library and not an argument of the query, so it is set just
    // before the list is read and emptied right after.
    telvar_set_process_filter(filter_.c_str());
    // Indexed by sort_key. CPU time and I/O have no number of their own here: they ask for 0, as
    // CPU does, and order() puts the rows right afterwards.
    static constexpr int32_t k_library_sort[] = {0, 1, 2, 0, 0};
    const json list = view_ == view::tree
                          ? query(telvar_process_tree(0))
                          : query(telvar_processes(0, k_library_sort[static_cast<int>(sort_)]));
    telvar_set_process_filter("");
    if (list.is_array()) {
        for (const json& p : list) add(p, 0, add);
    }
    order();
}

// Reads the threads of threads_pid_. When the document has no list of them, the view falls back to
// the one it was opened from, so the caller may find view_ changed on return.
void top_view::sample_threads() {
    m_.threads.clear();
    const json doc = query(telvar_threads(static_cast<int32_t>(threads_pid_)));
    auto list = doc.is_object() ? doc.find("threads") : doc.end();
    if (!doc.is_object() || list == doc.end() || !list->is_array()) {
        // Ended (or hidden from us): back to the processes, saying so.
        const std::string why = telvar_last_error();
        close_threads();
        // Ends after one level: close_threads() has set view_ to processes or tree, so this call
        // does not come back here.
        sample();
        // rfind() with position 0 tests only whether the text begins with the word.
        message_ = "Process " + std::to_string(threads_pid_) +
                   (why.rfind("Permission", 0) == 0 ? ": its threads are not readable"
                                                    : " has ended");
        return;
    }
    for (const json& t : *list) {
        thread_row row;
        row.tid = static_cast<long long>(number(t, "tid", 0));
        row.name = text_of(t, "name");
        row.state = text_of(t, "state");
        if (row.state.empty()) row.state = "?";
        row.cpu = number(t, "cpu_percent");
        auto times = t.find("cpu_times");
        // CPU time is user plus system time; without the object seconds stays -1 and shows as "-".
        if (times != t.end() && times->is_object()) {
            row.seconds = number(*times, "user", 0) + number(*times, "system", 0);
        }
        row.last_cpu = static_cast<long long>(number(t, "last_cpu"));
        const double nice = number(t, "nice", 1e9);
        row.nice = nice < 1e9 ? format("%.0f", nice) : "-";
        m_.threads.push_back(std::move(row));
    }
    order_threads();
}

// Sorts the processes in hand without a new reading, so a change of order shows at once.
void top_view::order() {
    if (view_ == view::tree) return;  // the library's forest, busiest first
    // CPU shares are compared as shown (one decimal), ties by pid: the many
    // idle processes then keep their places from one refresh to the next.
    auto value = [this](const process_row& r) -> double {
        // 0.34 and 0.31 both become 3 and are then ordered by pid, although the raw shares differ.
        switch (sort_) {
        case sort_key::cpu: return std::round(r.cpu * 10);
        case sort_key::memory: return r.memory;
        // Larger values come first below, so the pid is negated to put the lowest on top.
        case sort_key::pid: return -static_cast<double>(r.pid);  // ascending
        case sort_key::time: return std::round(r.seconds * 100);
        case sort_key::io: return r.read + r.write;
        }
        return 0;
    };
    std::sort(m_.processes.begin(), m_.processes.end(),
              [&](const process_row& a, const process_row& b) {
                  const double va = value(a), vb = value(b);
                  // Reversing swaps the comparison of the values alone; ties stay in ascending pid
                  // order, so equal rows do not jump about.
                  if (va != vb) return reverse_ ? va < vb : va > vb;
                  return a.pid < b.pid;
              });
}

// Threads by CPU share, CPU time or tid; memory and I/O are the process's,
// so those keep tid order.
void top_view::order_threads() {
    auto value = [this](const thread_row& t) -> double {
        switch (sort_) {
        // A thread without a share yet has -1, which becomes -10 and sorts after those at 0.
        case sort_key::cpu: return std::round(t.cpu * 10);
        case sort_key::time: return std::round(t.seconds * 100);
        default: return -static_cast<double>(t.tid);
        }
    };
    std::sort(m_.threads.begin(), m_.threads.end(),
              [&](const thread_row& a, const thread_row& b) {
                  const double va = value(a), vb = value(b);
                  if (va != vb) return reverse_ ? va < vb : va > vb;
                  return a.tid < b.tid;
              });
}

size_t top_view::row_count() const {
    switch (view_) {
    case view::cgroups: return m_.cgroups.size();
    case view::threads: return m_.threads.size();
    // The tree and the plain list share m_.processes.
    default: return m_.processes.size();
    }
}

// Drawing in the view goes through here, which cuts text at the right edge and makes it printable.
// Rows outside the screen are ignored, so callers need not check the height; x must not be
// negative.
void top_view::put(int y, int x, const std::string& text, attr_t attr) {
    if (y < 0 || y >= LINES || x >= COLS) return;
    // The last cell of the last line is left alone: writing it scrolls some
    // terminals.
    const size_t room = static_cast<size_t>(COLS - x - (y == LINES - 1 ? 1 : 0));
    attron(attr);
    mvaddstr(y, x, st_.fit(text, room).c_str());
    attroff(attr);
}

// Draws label, '[', bar and ']' in width columns, with the figure laid over the right end of the
// bar. Width 20, "CPU" and 50% with "50.0%": the head takes 4, inner is 15, and lround(7.5) fills
// 8 cells. The figure starts at cell 10, which leaves cells 8 and 9 blank.
void top_view::draw_bar(int y, int x, int width, const std::string& label, double percent,
                        const std::string& right) {
    const std::string head = label + "[";
    // The last 1 is the closing bracket.
    const int inner = width - static_cast<int>(st_.width(head)) - 1;
    if (inner < 1) return;
    put(y, x, head, colours_.of(palette::label, A_BOLD));
    const std::string tail = st_.fit(right, static_cast<size_t>(inner));
    const int tail_at = inner - static_cast<int>(st_.width(tail));
    // Clamped, so a figure outside 0 to 100 cannot make the bar longer than its frame.
    const double share = std::clamp(percent, 0.0, 100.0) / 100.0;
    const int filled = static_cast<int>(std::lround(share * inner));
    const char* mark = st_.utf8() ? "\u2588" : "|";
    int cx = x + static_cast<int>(st_.width(head));
    for (int i = 0; i < inner; ++i, ++cx) {
        if (i >= tail_at) {
            // Takes one byte for each column, so right has to be plain ASCII, as the figures from
            // format() and human_bytes() are.
            put(y, cx, std::string(1, tail[static_cast<size_t>(i - tail_at)]));
        } else if (i < filled) {
            put(y, cx, mark, colours_.level(percent));
        } else {
            put(y, cx, " ");
        }
    }
    put(y, cx, "]", colours_.of(palette::label, A_BOLD));
}

// The header: its height in lines.
int top_view::draw_header() {
    // Counts the lines as they are drawn. The height varies with the number of CPUs and with
    // whether pressure and a GPU are shown, so draw() places the list by the returned value.
    int y = 0;
    const double up = number(m_.system, "uptime_seconds");
    std::string line = "telvar top  " + text_of(m_.system, "hostname") + "  up " + uptime(up) +
                       "  load " + format("%.2f", number(m_.load, "load_1", 0)) + " " +
                       format("%.2f", number(m_.load, "load_5", 0)) + " " +
                       format("%.2f", number(m_.load, "load_15", 0)) + "  tasks " +
                       format("%.0f", number(m_.load, "tasks_total", 0)) + ", " +
                       format("%.0f", number(m_.load, "tasks_running", 0)) + " running";
    put(y++, 0, line, A_BOLD);

    const double total = number(m_.cpu, "total_usage", 0);
    const double mhz = number(m_.cpu, "frequency_mhz", 0);
    const double celsius = number(m_.cpu, "temperature_c", 0);
    // A reading of 0 counts as none, as does any reading on a machine where run() found no sensor.
    const std::string temp = m_.has_sensor && celsius > 0
                                 ? format("%.0f", celsius) + (st_.utf8() ? "\u00b0C" : "C")
                                 : st_.none();
    const std::string facts = "  " + format("%.0f MHz", mhz) + "  " + temp;
    const int facts_w = static_cast<int>(st_.width(facts));
    // The bar takes what the facts leave, but at least 10 columns; on a very narrow screen put()
    // then cuts the facts.
    draw_bar(y, 0, std::max(10, COLS - facts_w), "CPU", total, format("%.1f%%", total));
    put(y++, std::max(10, COLS - facts_w), facts);

    // One bar per logical CPU, in as many columns as keep the header short.
    std::vector<double> cores;
    auto per_core = m_.cpu.find("per_core");
    if (m_.cpu.is_object() && per_core != m_.cpu.end() && per_core->is_array()) {
        // An entry that is no number becomes 0 and is not skipped, so each position still matches
        // its CPU's number.
        for (const json& v : *per_core) cores.push_back(v.is_number() ? v.get<double>() : 0);
    }
    const int n = static_cast<int>(cores.size());
    if (n > 0) {
        // A third of the lines beyond ten, at least one: 24 lines allow 4 rows, 40 lines allow 10.
        const int max_rows = std::max(1, (LINES - 10) / 3);
        // Takes the larger of two counts: the columns needed to fit all CPUs in max_rows, and one
        // for every 25 screen columns, up to n. For 16 CPUs on 80 by 24 these are 4 and 3, so 4
        // columns of 4 rows, each 20 wide.
        int cols = std::max((n + max_rows - 1) / max_rows, std::min(n, COLS / 25));
        // Keeps about nine screen columns for each bar, which on a narrow terminal may leave too
        // few places for all CPUs.
        cols = std::clamp(cols, 1, std::max(1, COLS / 9));
        const int rows = std::min(max_rows, (n + cols - 1) / cols);
        const int cell = COLS / cols;
        // Numbers start at 0: 100 CPUs end at 99 and need two digits, so the third comes only
        // above 100.
        const int label_w = n > 100 ? 3 : n > 10 ? 2 : 1;
        for (int i = 0; i < rows * cols && i < n; ++i) {
            // Fills downwards first: with 4 rows, CPU 5 stands in the second row of the second
            // column.
            const int r = i % rows, c = i / rows;
            char label[16];
            std::snprintf(label, sizeof label, "%*d", label_w, i);
            // When the places run out, the last one shows a count. With 32 places and 64 CPUs,
            // place 31 says "+33 more", since CPU 31 gave up its own place.
            const bool last_shown = i == rows * cols - 1 && n > rows * cols;
            if (last_shown) {
                put(y + r, c * cell, "+" + std::to_string(n - i) + " more");
            } else {
                draw_bar(y + r, c * cell, cell - 1, label, cores[static_cast<size_t>(i)],
                         format("%.0f%%", cores[static_cast<size_t>(i)]));
            }
        }
        y += rows;
    }

    const double mem_total = number(m_.memory, "total", 0);
    const double mem_used = number(m_.memory, "used", 0);
    const double swap_total = number(m_.memory, "swap_total", 0);
    const double swap_used = number(m_.memory, "swap_used", 0);
    const int half = COLS / 2;
    // A total of 0, such as a machine without swap, gives an empty bar and no division by zero.
    draw_bar(y, 0, half - 1, "Mem", mem_total > 0 ? 100 * mem_used / mem_total : 0,
             human_bytes(mem_used) + "/" + human_bytes(mem_total));
    // y moves on only here, because both bars stand on one line.
    draw_bar(y++, half, COLS - half, "Swp", swap_total > 0 ? 100 * swap_used / swap_total : 0,
             human_bytes(swap_used) + "/" + human_bytes(swap_total));

    auto pressure = m_.load.is_object() ? m_.load.find("pressure") : m_.load.end();
    if (m_.load.is_object() && pressure != m_.load.end() && pressure->is_object()) {
        std::string psi = "Pressure (some, 10 s)";
        for (const char* area : {"cpu", "memory", "io"}) {
            auto it = pressure->find(area);
            // An area the document lacks gives -1 and shows as a dash, so the others keep their
            // places.
            const double v = it != pressure->end() ? number(*it, "some_avg10") : -1;
            psi += std::string("  ") + area + " " + or_none(v, format("%.1f%%", v), st_);
        }
        put(y++, 0, psi, colours_.of(palette::label, A_NORMAL));
    }
    if (m_.has_gpu) {
        const double usage = number(m_.gpu, "usage_percent", 0);
        const double gpu_temp = number(m_.gpu, "temperature_c", 0);
        put(y++, 0,
            "GPU " + text_of(m_.gpu, "name") + "  " + format("%.0f%%", usage) + "  " +
                human_bytes(number(m_.gpu, "vram_used", 0)) + "/" +
                human_bytes(number(m_.gpu, "vram_total", 0)) + "  " +
                (gpu_temp > 0 ? format("%.0f", gpu_temp) + (st_.utf8() ? "\u00b0C" : "C")
                              : std::string(st_.none())));
    }
    return y;
}

// The widths here have to match the heading in draw_list(). The command comes last and is not cut,
// since put() ends it at the edge of the screen.
std::string top_view::process_line(const process_row& p) const {
    std::string command = p.command;
    if (view_ == view::tree && p.depth > 0) {
        // Direct children get the branch mark without indent, and each further level adds two
        // spaces: depth 3 has four before its mark.
        command = std::string(static_cast<size_t>(p.depth - 1) * 2, ' ') +
                  (st_.utf8() ? "\u2514\u2500 " : "`- ") + command;
    }
    return pad_left(std::to_string(p.pid), 7) + " " + pad_right(p.user, 8, st_) + " " +
           pad_left(p.nice, 3) + " " + pad_right(p.state, 1, st_) + " " +
           pad_left(format("%.1f", p.cpu), 5) + " " + pad_left(human_bytes(p.memory), 6) + " " +
           pad_left(human_rate(p.read), 7) + " " + pad_left(human_rate(p.write), 7) + " " +
           pad_left(std::to_string(p.threads), 4) + " " + pad_left(cpu_time(p.seconds), 9) +
           "  " + command;
}

// Shares its widths with the threads heading in draw_list(); a share or last CPU that is not known
// shows as a dash.
std::string top_view::thread_line(const thread_row& t) const {
    return pad_left(std::to_string(t.tid), 7) + " " + pad_left(t.nice, 3) + " " +
           pad_right(t.state, 1, st_) + " " + pad_left(or_none(t.cpu, format("%.1f", t.cpu), st_), 5) +
           " " + pad_left(cpu_time(t.seconds), 9) + " " +
           pad_left(t.last_cpu < 0 ? std::string(st_.none()) : std::to_string(t.last_cpu), 4) +
           "  " + t.name;
}

// Brings the selection and the scroll position into line with the current number of rows, then
// draws the titles and the visible part. rows includes the line of titles.
void top_view::draw_list(int top_row, int rows) {
    const attr_t title = colours_.of(palette::title, A_REVERSE);
    if (view_ == view::threads) {
        // Whose threads these are, above their titles.
        put(top_row++, 0,
            "Threads of " + std::to_string(threads_pid_) + ": " +
                std::to_string(m_.threads.size()) + "  " + threads_command_,
            A_BOLD);
        --rows;
    }
    // One line goes to the titles. At least 1 even on a tiny terminal, so the arithmetic below
    // holds; put() drops rows that fall off the screen.
    list_rows_ = std::max(1, rows - 1);
    const size_t count = row_count();
    // The list may have become shorter since the last drawing; an empty one gives 0.
    if (selected_ >= count) selected_ = count > 0 ? count - 1 : 0;
    if (selected_ < first_) first_ = selected_;
    // Scrolls just far enough: with 20 rows and first_ at 0, selecting row 25 moves first_ to 6
    // and shows rows 6 to 25.
    if (selected_ >= first_ + static_cast<size_t>(list_rows_)) {
        first_ = selected_ - static_cast<size_t>(list_rows_) + 1;
    }
    // Fills the page when the list shrinks: of 30 entries on 20 rows, first_ 15 moves back to 10.
    if (first_ + static_cast<size_t>(list_rows_) > count) {
        first_ = count > static_cast<size_t>(list_rows_) ? count - static_cast<size_t>(list_rows_) : 0;
    }
    const attr_t chosen = colours_.of(palette::selected, A_REVERSE) | A_BOLD;
    std::string heading;
    switch (view_) {
    case view::cgroups:
        heading = pad_left("CPU%", 6) + " " + pad_left("MEM", 6) + " " + pad_left("READ", 7) +
                  " " + pad_left("WRITE", 7) + " " + pad_left("PROCS", 6) + "  PATH";
        break;
    case view::threads:
        heading = "    TID  NI S  CPU%     TIME+  CPU  NAME";
        break;
    default:
        heading = "    PID USER      NI S  CPU%    MEM    READ   WRITE  THR     TIME+  COMMAND";
    }
    // A full line of blanks is added and cut by put(), so the coloured bar spans the screen; the
    // selected row below does the same.
    put(top_row, 0, heading + std::string(static_cast<size_t>(COLS), ' '), title);
    for (int r = 0; r < list_rows_; ++r) {
        const size_t i = first_ + static_cast<size_t>(r);
        if (i >= count) break;
        std::string line;
        if (view_ == view::cgroups) {
            const cgroup_row& c = m_.cgroups[i];
            line = pad_left(or_none(c.cpu, format("%.1f", c.cpu), st_), 6) + " " +
                   pad_left(or_none(c.memory, human_bytes(c.memory), st_), 6) + " " +
                   pad_left(or_none(c.read, human_rate(c.read), st_), 7) + " " +
                   pad_left(or_none(c.write, human_rate(c.write), st_), 7) + " " +
                   pad_left(std::to_string(c.processes), 6) + "  " + c.path;
        } else if (view_ == view::threads) {
            line = thread_line(m_.threads[i]);
        } else {
            line = process_line(m_.processes[i]);
        }
        const bool is_selected = i == selected_;
        if (is_selected) line += std::string(static_cast<size_t>(COLS), ' ');
        put(top_row + 1 + r, 0, line, is_selected ? chosen : A_NORMAL);
    }
}

// One line for three uses, in order of urgency: the filter being typed, then a message, then the
// key hints.
void top_view::draw_status() {
    std::string line;
    if (editing_filter_) {
        line = "Filter: " + typed_ + "_   (Enter applies, Esc cancels)";
    } else if (!message_.empty()) {
        line = message_;
    } else {
        static const char* const names[] = {"CPU", "memory", "PID", "time", "I/O"};
        // Follows order_threads(), where memory, PID and I/O all fall back to the tid.
        static const char* const thread_names[] = {"CPU", "TID", "TID", "time", "TID"};
        const std::string order =
            std::string(view_ == view::threads ? thread_names[static_cast<int>(sort_)]
                                               : names[static_cast<int>(sort_)]) +
            (reverse_ ? ", reversed" : "");
        if (view_ == view::threads) {
            line = "Esc back  q quit  ? help  P N T sort (" + order + ")  R reverse";
        } else {
            line = "q quit  ? help  / filter  t tree  c cgroups  k signal  H threads  "
                   "P M N T I sort (" + order + ")  R reverse";
            // Placed in front, so a narrow screen cuts the hints and not the filter.
            if (!filter_.empty()) line = "[filter: " + filter_ + "]  " + line;
        }
    }
    put(LINES - 1, 0, line, editing_filter_ ? A_BOLD : A_NORMAL);
}

void top_view::draw_help() {
    static const char* const lines[] = {
        "telvar top: keys",
        "",
        "  q, Esc         quit",
        "  Up, Down       select a row; PgUp, PgDn a page; Home, End the first, the last",
        "  P  M  N  T  I  sort by CPU, memory, PID, CPU time, I/O (busiest first)",
        "  R              reverse the order",
        "  /              filter: only processes whose name or command line holds the text",
        "                 (Enter applies, Esc cancels, Ctrl-U empties: every process again)",
        "  t              the processes as a tree",
        "  c              control groups instead of processes",
        "  H, Enter       the threads of the selected process: tid, nice, state, CPU %,",
        "                 CPU time, the CPU it last ran on, name (Esc goes back)",
        "  k              send a signal to the selected process (only that process: a pid",
        "                 used again in between is never hit)",
        "  ?              this help",
        "",
        "Press any key to go back.",
    };
    erase();
    int y = 0;
    for (const char* l : lines) {
        put(y, 0, l, y == 0 ? A_BOLD : A_NORMAL);
        ++y;
    }
}

// Drawn over the list: a title, the signals and a footer. The height is the number of signals plus
// 2, but at most LINES - 2; a terminal too short for one signal shows nothing.
void top_view::draw_signal_menu() {
    const auto& signals = signal_list();
    const int height = std::min(static_cast<int>(signals.size()) + 2, LINES - 2);
    const int width = std::min(COLS, 24);
    const int rows = height - 2;
    if (rows < 1) return;
    const int top = (LINES - height) / 2;
    const int left = std::max(0, (COLS - width) / 2);
    // Worked out from menu_at_ at each drawing and not stored: with 10 rows and entry 12 chosen,
    // the first shown is 3.
    size_t first = menu_at_ >= static_cast<size_t>(rows) ? menu_at_ - static_cast<size_t>(rows) + 1 : 0;
    put(top, left, pad_right("Send to " + std::to_string(menu_pid_), static_cast<size_t>(width), st_),
        A_REVERSE | A_BOLD);
    for (int r = 0; r < rows; ++r) {
        const size_t i = first + static_cast<size_t>(r);
        std::string item;
        if (i < signals.size()) {
            item = pad_left(std::to_string(signals[i].number), 3) + " " + signals[i].name;
        }
        // Padded to the full width, so the list beneath does not show through.
        put(top + 1 + r, left, pad_right(item, static_cast<size_t>(width), st_),
            i == menu_at_ ? A_REVERSE : A_NORMAL);
    }
    put(top + height - 1, left, pad_right("Enter sends, Esc cancels", static_cast<size_t>(width), st_),
        A_REVERSE);
}

// Builds the whole picture in curses' buffer; refresh() then sends the terminal only what changed,
// so erasing first does not flicker.
void top_view::draw() {
    erase();
    if (help_) {
        draw_help();
        refresh();
        return;
    }
    const int header = draw_header();
    // The last line is kept for draw_status().
    draw_list(header, LINES - header - 1);
    draw_status();
    // Comes after the list, which it has to cover.
    if (menu_) draw_signal_menu();
    refresh();
}

// Moves by any distance and stops at the ends, which lets Home and End pass the whole row count.
void top_view::move_selection(long long by) {
    const long long count = static_cast<long long>(row_count());
    long long at = static_cast<long long>(selected_) + by;
    // The inner max keeps the upper bound at 0 for an empty list, since clamp() needs bounds in
    // order.
    at = std::clamp(at, 0LL, std::max(0LL, count - 1));
    selected_ = static_cast<size_t>(at);
    if (view_ == view::threads) return;  // the process chosen before stays chosen
    // Control groups have no pid to follow, so moving there also forgets the process chosen
    // before.
    selected_pid_ = view_ != view::cgroups && selected_ < m_.processes.size()
                        ? m_.processes[selected_].pid
                        : -1;
}

void top_view::open_signal_menu() {
    // Only a process row can be signalled; the size test also covers an empty list.
    if (view_ == view::cgroups || view_ == view::threads || selected_ >= m_.processes.size()) {
        return;
    }
    const process_row& row = m_.processes[selected_];
    menu_pid_ = row.pid;
    // The start of the process on the row: the signal reaches that process or
    // none, even when its pid has gone to another since the refresh.
    if (row.start_ticks < 0) {
        message_ = "Process " + std::to_string(menu_pid_) + " has no start time to signal it by";
        return;
    }
    menu_ticks_ = static_cast<unsigned long long>(row.start_ticks);
    menu_ = true;
    menu_at_ = 0;
    const auto& signals = signal_list();
    // Preselects TERM; without such an entry the first one stays chosen.
    for (size_t i = 0; i < signals.size(); ++i) {
        if (signals[i].name == "TERM") menu_at_ = i;
    }
}

// Switches to the threads of the selected process and remembers the view to return to. If that
// process has ended by now, sample() switches straight back and leaves a message.
void top_view::open_threads() {
    if ((view_ != view::processes && view_ != view::tree) || selected_ >= m_.processes.size()) {
        return;
    }
    // A reference into m_.processes, which sample() below clears, so everything needed later is
    // copied first.
    const process_row& row = m_.processes[selected_];
    threads_pid_ = row.pid;
    threads_command_ = row.command;
    // Set here too, because the selection may never have been moved and the pid may still be -1.
    selected_pid_ = row.pid;
    back_to_ = view_;
    view_ = view::threads;
    selected_ = first_ = 0;
    sample();
}

// Only resets the state. The list of processes was emptied while threads were shown, so callers
// follow this with sample().
void top_view::close_threads() {
    view_ = back_to_;
    m_.threads.clear();
    selected_ = first_ = 0;  // the process row is found again by its pid
}

// Handles keys while the menu is open; keys without a meaning here are ignored and do not reach
// the list.
void top_view::menu_key(int ch) {
    const auto& signals = signal_list();
    switch (ch) {
    case 27:
    case 'q':
        menu_ = false;
        return;
    case KEY_UP:
        if (menu_at_ > 0) --menu_at_;
        return;
    case KEY_DOWN:
        if (menu_at_ + 1 < signals.size()) ++menu_at_;
        return;
    case '\n':
    case '\r':
    case KEY_ENTER: {
        // Closed before sending, so success and failure both return to the list with the result in
        // message_.
        menu_ = false;
        const named_signal& s = signals[menu_at_];
        if (telvar_signal_process(static_cast<int32_t>(menu_pid_), menu_ticks_, s.number) == 0) {
            message_ = "Sent " + s.name + " to " + std::to_string(menu_pid_);
        } else {
            message_ = telvar_last_error();
        }
        return;
    }
    default:
        return;
    }
}

// Edits typed_ byte by byte, since a character beyond ASCII arrives from getch() as several calls.
void top_view::filter_key(int ch) {
    if (ch == 27) {
        editing_filter_ = false;
    } else if (ch == '\n' || ch == '\r' || ch == KEY_ENTER) {
        editing_filter_ = false;
        // The rows are about to change, so the view starts at the top; run() moves the selection
        // back to the remembered process if it is still listed.
        filter_ = typed_;
        selected_ = 0;
        first_ = 0;
        sample();
    } else if (ch == 21) {  // Ctrl-U: the whole line
        typed_.clear();
    } else if (ch == KEY_BACKSPACE || ch == 127 || ch == 8) {
        // One character back, all its UTF-8 bytes.
        while (!typed_.empty() && (static_cast<unsigned char>(typed_.back()) & 0xC0) == 0x80)
            typed_.pop_back();
        // Removes the first byte of the character: for "é" the loop above took A9 and this takes
        // C3.
        if (!typed_.empty()) typed_.pop_back();
    } else if (ch >= 0x20 && ch < 0x100 && ch != 0x7F && typed_.size() < k_max_filter) {
        // KEY_ codes lie above 0xFF, so the range test lets in only bytes of text, up to what the
        // library keeps.
        typed_ += static_cast<char>(ch);
    }
}

// A key on the list; false to leave.
bool top_view::key(int ch) {
    // The modes are tried in order, and each consumes its key: the one that closes the help does
    // nothing else.
    if (help_) {
        help_ = false;
        return true;
    }
    if (menu_) {
        menu_key(ch);
        return true;
    }
    if (editing_filter_) {
        filter_key(ch);
        return true;
    }
    // After the modes, so the outcome of a signal stays visible until the next key on the list.
    message_.clear();
    // Control groups are not sorted here, and threads are put in order without a new reading. The
    // tree keeps the library's order, so choosing a key there leaves it for the plain list.
    auto sort_by = [this](sort_key k) {
        if (view_ == view::cgroups) return;
        sort_ = k;
        if (view_ == view::threads) {
            order_threads();
            return;
        }
        if (view_ == view::tree) {
            view_ = view::processes;
            sample();
        }
        order();
    };
    // Has to precede the switch, where Esc would quit and Enter would open the threads.
    if (view_ == view::threads && (ch == 27 || ch == 'H' || ch == '\n' || ch == '\r' ||
                                   ch == KEY_ENTER)) {
        close_threads();
        sample();
        return true;
    }
    switch (ch) {
    case 'q':
    case 'Q':
    case 27:
        return false;
    case KEY_UP: move_selection(-1); break;
    case KEY_DOWN: move_selection(1); break;
    case KEY_PPAGE: move_selection(-list_rows_); break;
    case KEY_NPAGE: move_selection(list_rows_); break;
    case KEY_HOME: move_selection(-static_cast<long long>(row_count())); break;
    case KEY_END: move_selection(static_cast<long long>(row_count())); break;
    case 'P': sort_by(sort_key::cpu); break;
    case 'M': sort_by(sort_key::memory); break;
    case 'N': sort_by(sort_key::pid); break;
    case 'T': sort_by(sort_key::time); break;
    case 'I': sort_by(sort_key::io); break;
    case 'R':
        reverse_ = !reverse_;
        if (view_ == view::threads) {
            order_threads();
        } else {
            order();
        }
        break;
    case 'H':
    case '\n':
    case '\r':
    case KEY_ENTER: open_threads(); break;
    case '/':
        editing_filter_ = true;
        typed_ = filter_;
        break;
    case 't':
        // The scroll position is not reset: the selected process is found again by its pid in the
        // new arrangement.
        view_ = view_ == view::tree ? view::processes : view::tree;
        sample();
        break;
    case 'c':
        view_ = view_ == view::cgroups ? view::processes : view::cgroups;
        // The index of a process means nothing among control groups, nor the other way round.
        selected_ = first_ = 0;
        sample();
        break;
    case 'k': open_signal_menu(); break;
    case '?':
    case 'h':
    case KEY_F(1): help_ = true; break;
    default: break;
    }
    return true;
}

// Prepares the library, then alternates between waiting for a key and refreshing until a key or a
// stop signal ends the view. Both ways return 0, and the destructor of screen restores the
// terminal.
int top_view::run() {
    // Comes first, so a signal during the warm-up also ends the program in an orderly way.
    catch_stop_signals();
    telvar_init();
    {
        // Sensors and GPU are looked for once; sample() then queries the GPU only if one was
        // found.
        const json sensors = query(telvar_sensors());
        auto temps = sensors.is_object() ? sensors.find("temperatures") : sensors.end();
        m_.has_sensor = sensors.is_object() && temps != sensors.end() && temps->is_array() &&
                        !temps->empty();
        const std::string gpu = text_of(query(telvar_gpu()), "name");
        m_.has_gpu = !gpu.empty() && gpu != "unknown";
    }
    // Waits before curses takes over the screen, so a stop here has no terminal to restore.
    if (!wait_seconds(k_warmup)) return 0;
    terminal screen;
    colours_.start();
    sample();
    double next = now_seconds() + interval_;
    // Drawn after a refresh, a key or a resize only: a wake-up for nothing
    // costs nothing.
    bool redraw = true;
    for (;;) {
        if (redraw) {
            // The selected process stays selected as the rows move.
            if (selected_pid_ >= 0 && (view_ == view::processes || view_ == view::tree)) {
                for (size_t i = 0; i < m_.processes.size(); ++i) {
                    if (m_.processes[i].pid == selected_pid_) selected_ = i;
                }
            }
            draw();
            redraw = false;
        }
        const double left = next - now_seconds();
        // Rounded up, so a remainder of 0.2 ms waits 1 ms and does not spin at 0. A refresh that
        // is overdue gives 0, and the cap limits how long a stop may go unseen.
        timeout(std::clamp(static_cast<int>(std::ceil(left * 1000)), 0, k_max_wait_ms));
        const int ch = getch();
        // Tested before the key is handled, so no action follows a stop signal.
        if (stop_requested()) return 0;
        if (ch == KEY_RESIZE) {
            redraw = true;
        } else if (ch != ERR) {
            if (!key(ch)) return 0;
            redraw = true;
        }
        if (now_seconds() >= next) {
            sample();
            // Counted from the end of the reading: if one takes longer than the interval,
            // refreshes do not pile up and keys are still read.
            next = now_seconds() + interval_;
            redraw = true;
        }
    }
}

// Rejects what curses could not work with while the terminal is still untouched, so the errors
// print as normal text.
int run_top(const command&, const parsed_args& args) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        throw failure("top needs a terminal: standard input and output must be one (for a "
                      "pipe, try 'telvar processes --table --every 1')");
    }
    const char* term = std::getenv("TERM");
    if (term == nullptr || term[0] == '\0' || std::strcmp(term, "dumb") == 0) {
        throw failure("top needs a terminal that can move the cursor, and TERM is '" +
                      std::string(term ? term : "") +
                      "' (try 'telvar processes --table --every 1')");
    }
    // Must come before nl_langinfo(), and before mbrtowc() and wcwidth() in screen_text: a program
    // starts in the "C" locale, in which UTF-8 text would not be recognised.
    std::setlocale(LC_ALL, "");
    const bool utf8 = !args.flag("--ascii") && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    const double interval = args.given("--interval") ? args.seconds("--interval") : 1.0;
    // The lower limit keeps the refreshes from running back to back.
    if (interval < 0.1) throw usage_error("--interval takes at least 0.1 seconds");
    const int status = top_view(interval, utf8).run();
    return status;
}

}  // namespace

// Describes the subcommand to the rest of the program. The option names here are the ones
// run_top() looks up, so both have to change together, as must the keys listed in the examples and
// in draw_help().
command top_command() {
    return {
        .name = "top",
        .calls = "telvar_load(), telvar_cpu(), telvar_memory(), telvar_processes(0, sort), "
                 "telvar_process_tree(0), telvar_threads(pid), telvar_cgroups(0, 0), "
                 "telvar_signal_process(pid, start_ticks, signal)",
        .description = "The machine live in the terminal, as htop shows it: CPUs, memory, "
                       "pressure and the processes, busiest first",
        .examples = "  telvar top\n  telvar top --interval 2\n  NO_COLOR=1 telvar top --ascii\n"
                    "Keys: q quit, arrows, PgUp/PgDn, Home/End, P M N T I sort, R reverse, "
                    "/ filter, t tree, c cgroups, k signal, H or Enter threads (Esc back), ? help\n",
        .output = shape::text,
        .repeats = false,
        .options = {seconds("--interval", "Refresh every SECONDS, at least 0.1 (default 1)"),
                    flag("--ascii", "Plain ASCII only, whatever the locale")},
        .run = run_top,
    };
}

}  // namespace telvar_cli
