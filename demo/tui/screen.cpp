// The dialog's controls on the terminal. The table below is the dialog's
// template in its order (which is its tab order), with each control's place
// on an 80 x 24 screen; the two group frames of the template that hold no
// control of their own are drawn as frames around what they hold, and so is
// the status line, under its label "STATUS". The details box has a row for
// each line a report can have: the times, the offset, the server's line and
// the clock's adjustment. The protocol settings hold the server and the
// source port on one row and the two tick boxes on the next, the NTS box
// beside the one of the template; the server box shows 17 characters of a
// longer name and scrolls.
#include "screen.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "demo/core/demo_ids.h"
#include "term.h"

namespace {

enum class Kind {
    Frame,   // group box: a border with its caption as the title
    Label,   // fixed text
    Edit,    // one-line edit box; the place is its inside, between brackets
    Button,  // "[caption]"
    Check,   // "caption [x]", the box after the text
    Text,    // static text, lines centred and wrapped
    Details, // read-only lines, scrolled with the arrows when focused
    Status,  // the status line: centred, wrapped, in the core's colour
};

enum : unsigned {
    TAB = 1,    // reached with Tab, clicks and keys
    DIGITS = 2, // an edit box that takes digits only
    CENTRE = 4, // frame title centred
};

struct Control {
    int32_t id; // -1: a control without an id
    Kind kind;
    const char *caption;
    int row, col, height, width;
    unsigned flags;
    int limit; // edit boxes: the most characters the box takes
};

// Digits enough for any unsigned 32-bit number; the shift boxes have no
// limit of their own in the template.
constexpr int SHIFT_DIGITS = 10;

constexpr Control controls[] = {
    {IDC_SERVER_NAME, Kind::Edit, "", 1, 40, 1, 17, TAB, SERVER_NAME_LIMIT},
    {IDC_SOURCE_PORT, Kind::Edit, "", 1, 72, 1, SOURCE_PORT_LIMIT + 1, TAB | DIGITS, SOURCE_PORT_LIMIT},
    {IDC_EXIT, Kind::Button, "Exit", 17, 72, 1, 6, TAB, 0},
    {IDC_ABOUT_TEXT, Kind::Text, "", 18, 0, 5, 80, 0, 0},
    {-1, Kind::Label, "NTP Server Name", 1, 23, 1, 15, 0, 0},
    {-1, Kind::Frame, "STATUS", 13, 0, 4, 80, 0, 0},
    {-1, Kind::Label, "Source Port", 1, 59, 1, 11, 0, 0},
    {IDC_STATUS, Kind::Status, "", 14, 1, 2, 78, 0, 0},
    {IDC_ABORT, Kind::Button, "ABORT", 17, 14, 1, 7, TAB, 0},
    {IDC_BUY, Kind::Button, "Buy Velnar NTP Library", 17, 23, 1, 24, TAB, 0},
    {IDC_PRODUCT_INFO, Kind::Button, "Product Information", 17, 49, 1, 21, TAB, 0},
    {-1, Kind::Frame, "Protocol Settings", 0, 21, 4, 59, CENTRE, 0},
    {IDC_SYNC_PC, Kind::Check, "Syncronize PC to Server", 2, 23, 1, 27, TAB, 0},
    {IDC_NTS, Kind::Check, "Authenticated (NTS)", 2, 55, 1, 23, TAB, 0},
    {-1, Kind::Frame, "DETAILS OF RESPONSE", 4, 0, 9, 58, 0, 0},
    {-1, Kind::Frame, "Local System Time", 0, 0, 4, 21, CENTRE, 0},
    {IDC_LOCAL_TIME, Kind::Text, "", 1, 1, 2, 19, 0, 0},
    {IDC_DETAILS, Kind::Details, "", 5, 2, 7, 55, TAB, 0},
    {IDC_GET_TIME, Kind::Button, "GET TIME", 17, 2, 1, 10, TAB, 0},
    {-1, Kind::Label, "Force time delta", 4, 60, 1, 16, 0, 0},
    {IDC_DELTA_SECS, Kind::Edit, "", 5, 61, 1, 7, TAB | DIGITS, SHIFT_DIGITS},
    {-1, Kind::Label, "Secs", 5, 70, 1, 4, 0, 0},
    {IDC_DELTA_MS, Kind::Edit, "", 6, 61, 1, 7, TAB | DIGITS, SHIFT_DIGITS},
    {-1, Kind::Label, "Millisecs", 6, 70, 1, 9, 0, 0},
    {IDC_FORCE_FORWARD, Kind::Button, "Force time forward", 8, 59, 1, 20, TAB, 0},
    {IDC_FORCE_BACK, Kind::Button, "Force time back", 10, 59, 1, 20, TAB, 0},
};
constexpr int CONTROL_COUNT = static_cast<int>(std::size(controls));

// The key bar on the last row: the function keys of the buttons.
struct Shortcut {
    int key;          // KEY_F(n)
    const char *name; // "F5"
    const char *label;
    int32_t command;
};

constexpr Shortcut shortcuts[] = {
    {KEY_F(1), "F1", "Product Info", IDC_PRODUCT_INFO},
    {KEY_F(2), "F2", "Buy", IDC_BUY},
    {KEY_F(5), "F5", "GET TIME", IDC_GET_TIME},
    {KEY_F(6), "F6", "ABORT", IDC_ABORT},
    {KEY_F(7), "F7", "Force fwd", IDC_FORCE_FORWARD},
    {KEY_F(8), "F8", "Force back", IDC_FORCE_BACK},
    {KEY_F(10), "F10", "Exit", IDC_EXIT},
};
constexpr int KEY_BAR_ROW = SCREEN_ROWS - 1;

struct ControlState {
    std::string text;
    size_t caret = 0;  // edit boxes: insertion point
    size_t scroll = 0; // edit boxes: first character shown; details: first line shown
    bool checked = false;
};

struct View {
    std::array<ControlState, CONTROL_COUNT> state;
    int focus = 0; // index into controls
    uint32_t status_colour = 0;
    int top = 0, left = 0; // where the 80 x 24 screen starts on the terminal
};

View view;

int index_of(int32_t id)
{
    if (id < 0)
        return -1;
    for (int i = 0; i < CONTROL_COUNT; ++i)
        if (controls[i].id == id)
            return i;
    return -1;
}

const Control &focused() { return controls[view.focus]; }

// The next (step 1) or previous (step -1) control in the tab order.
void move_focus(int step)
{
    int i = view.focus;
    do
        i = (i + step + CONTROL_COUNT) % CONTROL_COUNT;
    while (!(controls[i].flags & TAB));
    view.focus = i;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\r')
            continue;
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty() || lines.empty())
        lines.push_back(line);
    return lines;
}

// Breaks a line into pieces of at most width characters at blanks. A word
// longer than the width is cut when split_words allows, else the result is
// empty.
std::vector<std::string> wrap_greedy(const std::string &line, size_t width, bool split_words)
{
    std::vector<std::string> pieces;
    std::string_view rest(line);
    while (rest.size() > width) {
        size_t cut = rest.substr(0, width + 1).find_last_of(' ');
        if (cut == std::string_view::npos || cut == 0) {
            if (!split_words)
                return {};
            cut = width;
        }
        pieces.emplace_back(rest.substr(0, cut));
        rest.remove_prefix(cut);
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
    }
    pieces.emplace_back(rest);
    return pieces;
}

// As few pieces as the width needs, and of even length: a centred line
// broken in two reads as two halves, not as a line and a stray word.
std::vector<std::string> wrap(const std::string &line, size_t width)
{
    std::vector<std::string> greedy = wrap_greedy(line, width, true);
    const size_t count = greedy.size();
    for (size_t w = (line.size() + count - 1) / count; w < width; ++w) {
        std::vector<std::string> even = wrap_greedy(line, w, false);
        if (!even.empty() && even.size() <= count)
            return even;
    }
    return greedy;
}

void put(int row, int col, std::string_view text, int attr = A_NORMAL)
{
    attron(attr);
    mvaddnstr(view.top + row, view.left + col, text.data(), static_cast<int>(text.size()));
    attroff(attr);
}

void put_centred(int row, int col, int width, const std::string &text, int attr)
{
    const int length = std::min(static_cast<int>(text.size()), width);
    put(row, col + (width - length) / 2, std::string_view(text).substr(0, static_cast<size_t>(length)), attr);
}

void draw_frame(const Control &c)
{
    const int top = view.top + c.row, left = view.left + c.col;
    const int bottom = top + c.height - 1, right = left + c.width - 1;
    mvhline_set(top, left + 1, WACS_HLINE, c.width - 2);
    mvhline_set(bottom, left + 1, WACS_HLINE, c.width - 2);
    mvvline_set(top + 1, left, WACS_VLINE, c.height - 2);
    mvvline_set(top + 1, right, WACS_VLINE, c.height - 2);
    mvadd_wch(top, left, WACS_ULCORNER);
    mvadd_wch(top, right, WACS_URCORNER);
    mvadd_wch(bottom, left, WACS_LLCORNER);
    mvadd_wch(bottom, right, WACS_LRCORNER);
    if (c.caption[0] == '\0')
        return;
    const std::string title = std::string(" ") + c.caption + " ";
    const int col = c.flags & CENTRE ? c.col + (c.width - static_cast<int>(title.size())) / 2 : c.col + 2;
    put(c.row, col, title, term_attr(TERM_STYLE_FRAME_TITLE));
}

void keep_caret_visible(const Control &c, ControlState &s)
{
    const auto width = static_cast<size_t>(c.width);
    if (s.caret < s.scroll)
        s.scroll = s.caret;
    else if (s.caret >= s.scroll + width)
        s.scroll = s.caret - width + 1;
}

void draw_edit(const Control &c, ControlState &s, bool has_focus)
{
    keep_caret_visible(c, s);
    std::string shown = s.text.substr(std::min(s.scroll, s.text.size()), static_cast<size_t>(c.width));
    shown.resize(static_cast<size_t>(c.width), ' ');
    const int edge = has_focus ? term_attr(TERM_STYLE_FOCUS) : A_NORMAL;
    put(c.row, c.col - 1, "[", edge);
    put(c.row, c.col, shown, term_attr(TERM_STYLE_FIELD));
    put(c.row, c.col + c.width, "]", edge);
}

void draw_button(const Control &c, bool has_focus)
{
    std::string face(static_cast<size_t>(c.width), ' ');
    const std::string caption = c.caption;
    face.replace(static_cast<size_t>(c.width - static_cast<int>(caption.size())) / 2, caption.size(), caption);
    face.front() = '[';
    face.back() = ']';
    put(c.row, c.col, face, has_focus ? term_attr(TERM_STYLE_FOCUS) : A_NORMAL);
}

void draw_check(const Control &c, const ControlState &s, bool has_focus)
{
    put(c.row, c.col, c.caption);
    put(c.row, c.col + c.width - 3, s.checked ? "[X]" : "[ ]", has_focus ? term_attr(TERM_STYLE_FOCUS) : A_NORMAL);
}

// Lines centred in the control's rows; what does not fit is cut.
void draw_text(const Control &c, const std::string &text, int attr)
{
    std::vector<std::string> rows;
    for (const auto &line : split_lines(text))
        for (auto &piece : wrap(line, static_cast<size_t>(c.width)))
            rows.push_back(std::move(piece));
    for (int i = 0; i < c.height && i < static_cast<int>(rows.size()); ++i)
        put_centred(c.row + i, c.col, c.width, rows[static_cast<size_t>(i)], attr);
}

void draw_details(const Control &c, ControlState &s)
{
    const auto lines = split_lines(s.text);
    const size_t most = lines.size() > static_cast<size_t>(c.height) ? lines.size() - static_cast<size_t>(c.height) : 0;
    s.scroll = std::min(s.scroll, most);
    for (int i = 0; i < c.height; ++i) {
        const size_t n = s.scroll + static_cast<size_t>(i);
        if (n < lines.size())
            put(c.row + i, c.col, std::string_view(lines[n]).substr(0, static_cast<size_t>(c.width)));
    }
    // Marks on the frame where lines are hidden above or below.
    if (s.scroll > 0)
        put(c.row, c.col + c.width, "^");
    if (s.scroll < most)
        put(c.row + c.height - 1, c.col + c.width, "v");
}

void draw_key_bar()
{
    int col = 0;
    for (const auto &s : shortcuts) {
        put(KEY_BAR_ROW, col, s.name, term_attr(TERM_STYLE_KEY));
        col += static_cast<int>(std::strlen(s.name));
        const std::string label = std::string(" ") + s.label + " ";
        put(KEY_BAR_ROW, col, label, term_attr(TERM_STYLE_KEY_LABEL));
        col += static_cast<int>(label.size());
    }
}

void draw_too_small()
{
    const std::string lines[] = {
        "velnar-demo needs a terminal of at least " + std::to_string(SCREEN_COLS) + " x " +
            std::to_string(SCREEN_ROWS) + ";",
        "this one is " + std::to_string(COLS) + " x " + std::to_string(LINES) + ".",
        "Enlarge it, or press q to quit.",
    };
    const int count = static_cast<int>(std::size(lines));
    for (int i = 0; i < count; ++i) {
        const int length = std::min(static_cast<int>(lines[i].size()), COLS);
        mvaddnstr(std::max((LINES - count) / 2, 0) + i, (COLS - length) / 2, lines[i].c_str(), length);
    }
}

int hit(int row, int col)
{
    for (int i = 0; i < CONTROL_COUNT; ++i) {
        const Control &c = controls[i];
        if (!(c.flags & TAB))
            continue;
        // An edit box's brackets belong to it.
        const int first = c.kind == Kind::Edit ? c.col - 1 : c.col;
        const int last = c.kind == Kind::Edit ? c.col + c.width : c.col + c.width - 1;
        if (row >= c.row && row < c.row + c.height && col >= first && col <= last)
            return i;
    }
    return -1;
}

ScreenAction edit_key(const Control &c, ControlState &s, int key)
{
    switch (key) {
    case KEY_LEFT:
        s.caret -= s.caret > 0 ? 1 : 0;
        break;
    case KEY_RIGHT:
        s.caret += s.caret < s.text.size() ? 1 : 0;
        break;
    case KEY_HOME:
    case 1: // Ctrl-A
        s.caret = 0;
        break;
    case KEY_END:
    case 5: // Ctrl-E
        s.caret = s.text.size();
        break;
    case KEY_BACKSPACE:
    case 127:
    case 8:
        if (s.caret > 0)
            s.text.erase(--s.caret, 1);
        break;
    case KEY_DC:
    case 4: // Ctrl-D
        if (s.caret < s.text.size())
            s.text.erase(s.caret, 1);
        break;
    case 21: // Ctrl-U
        s.text.erase(0, s.caret);
        s.caret = 0;
        break;
    case 11: // Ctrl-K
        s.text.erase(s.caret);
        break;
    case '\r':
    case '\n':
    case KEY_ENTER:
        move_focus(1);
        break;
    default:
        if (key < 32 || key > 126 || s.text.size() >= static_cast<size_t>(c.limit) ||
            ((c.flags & DIGITS) && !std::isdigit(key))) {
            beep();
            break;
        }
        s.text.insert(s.caret++, 1, static_cast<char>(key));
        break;
    }
    return {0, false};
}

ScreenAction details_key(const Control &c, ControlState &s, int key)
{
    const auto page = static_cast<size_t>(c.height);
    switch (key) {
    case KEY_UP:
        s.scroll -= s.scroll > 0 ? 1 : 0;
        break;
    case KEY_DOWN:
        ++s.scroll; // the drawing keeps it within the text
        break;
    case KEY_PPAGE:
        s.scroll -= std::min(s.scroll, page);
        break;
    case KEY_NPAGE:
        s.scroll += page;
        break;
    case KEY_HOME:
        s.scroll = 0;
        break;
    case KEY_END:
        s.scroll = SIZE_MAX / 2;
        break;
    case 'q':
        return {0, true};
    }
    return {0, false};
}

} // namespace

void screen_init()
{
    view = View{};
    move_focus(1);
    move_focus(-1); // the first control of the tab order
}

void screen_set_text(int32_t id, const char *text)
{
    const int i = index_of(id);
    if (i < 0)
        return;
    ControlState &s = view.state[i];
    s.text = text != nullptr ? text : "";
    if (controls[i].kind == Kind::Edit && s.text.size() > static_cast<size_t>(controls[i].limit))
        s.text.resize(static_cast<size_t>(controls[i].limit));
    s.caret = s.text.size();
    s.scroll = 0;
}

size_t screen_get_text(int32_t id, char *buffer, size_t size)
{
    if (size == 0)
        return 0;
    const int i = index_of(id);
    const std::string empty;
    const std::string &text = i >= 0 ? view.state[i].text : empty;
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return n;
}

bool screen_is_checked(int32_t id)
{
    const int i = index_of(id);
    return i >= 0 && view.state[i].checked;
}

void screen_set_checked(int32_t id, bool checked)
{
    const int i = index_of(id);
    if (i >= 0 && controls[i].kind == Kind::Check)
        view.state[i].checked = checked;
}

void screen_set_status_colour(uint32_t colour) { view.status_colour = colour; }

bool screen_too_small() { return LINES < SCREEN_ROWS || COLS < SCREEN_COLS; }

void screen_draw()
{
    erase();
    if (screen_too_small()) {
        curs_set(0);
        draw_too_small();
        return;
    }
    view.top = (LINES - SCREEN_ROWS) / 2;
    view.left = (COLS - SCREEN_COLS) / 2;
    for (int i = 0; i < CONTROL_COUNT; ++i) {
        const Control &c = controls[i];
        ControlState &s = view.state[i];
        const bool has_focus = i == view.focus;
        switch (c.kind) {
        case Kind::Frame:
            draw_frame(c);
            break;
        case Kind::Label:
            put(c.row, c.col, c.caption);
            break;
        case Kind::Edit:
            draw_edit(c, s, has_focus);
            break;
        case Kind::Button:
            draw_button(c, has_focus);
            break;
        case Kind::Check:
            draw_check(c, s, has_focus);
            break;
        case Kind::Text:
            draw_text(c, s.text, A_NORMAL);
            break;
        case Kind::Details:
            draw_details(c, s);
            break;
        case Kind::Status:
            draw_text(c, s.text, term_colour_attr(view.status_colour));
            break;
        }
    }
    draw_key_bar();
    const Control &c = focused();
    if (c.kind == Kind::Edit) {
        const ControlState &s = view.state[view.focus];
        move(view.top + c.row, view.left + c.col + static_cast<int>(s.caret - s.scroll));
        curs_set(1);
    } else {
        curs_set(0);
    }
}

ScreenAction screen_key(int key)
{
    // Keys that mean the same wherever the focus is.
    if (key == 27 || key == 3 /* Ctrl-C, should it come as a key */)
        return {0, true};
    if (screen_too_small())
        return {0, key == 'q'};
    for (const auto &s : shortcuts)
        if (key == s.key)
            return {s.command, false};
    if (key == '\t') {
        move_focus(1);
        return {0, false};
    }
    if (key == KEY_BTAB) {
        move_focus(-1);
        return {0, false};
    }

    const Control &c = focused();
    ControlState &s = view.state[view.focus];
    if (c.kind == Kind::Edit) {
        if (key == KEY_UP || key == KEY_DOWN) {
            move_focus(key == KEY_UP ? -1 : 1);
            return {0, false};
        }
        return edit_key(c, s, key);
    }
    if (c.kind == Kind::Details)
        return details_key(c, s, key);
    switch (key) {
    case 'q':
        return {0, true};
    case KEY_UP:
    case KEY_LEFT:
        move_focus(-1);
        return {0, false};
    case KEY_DOWN:
    case KEY_RIGHT:
        move_focus(1);
        return {0, false};
    case ' ':
    case '\r':
    case '\n':
    case KEY_ENTER:
        if (c.kind == Kind::Check) {
            s.checked = !s.checked;
            return {0, false};
        }
        return {c.id, false};
    }
    return {0, false};
}

ScreenAction screen_mouse(const MEVENT &event)
{
    if (screen_too_small())
        return {0, false};
    const int row = event.y - view.top, col = event.x - view.left;
    if (row == KEY_BAR_ROW) {
        int left = 0;
        for (const auto &s : shortcuts) {
            const int width = static_cast<int>(std::strlen(s.name) + std::strlen(s.label) + 2);
            if (col >= left && col < left + width)
                return {s.command, false};
            left += width;
        }
        return {0, false};
    }
    const int i = hit(row, col);
    if (i < 0)
        return {0, false};
    const Control &c = controls[i];
    ControlState &s = view.state[i];
    if (event.bstate & (BUTTON4_PRESSED | BUTTON5_PRESSED)) {
        if (c.kind == Kind::Details)
            return details_key(c, s, event.bstate & BUTTON4_PRESSED ? KEY_UP : KEY_DOWN);
        return {0, false};
    }
    if (!(event.bstate & BUTTON1_PRESSED))
        return {0, false};
    view.focus = i;
    switch (c.kind) {
    case Kind::Edit:
        s.caret = std::min(s.text.size(), s.scroll + static_cast<size_t>(std::max(col - c.col, 0)));
        return {0, false};
    case Kind::Check:
        s.checked = !s.checked;
        return {0, false};
    case Kind::Button:
        return {c.id, false};
    default:
        return {0, false};
    }
}
