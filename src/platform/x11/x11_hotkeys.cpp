/*
 * Listens for global hotkeys on X11 through passive key grabs on the root window. start opens a
 * display connection, grabs the keys and hands the connection to a listener thread, which calls
 * back once for each press and ignores auto-repeat. stop wakes that thread through a pipe, joins
 * it and only then closes the display. Xlib's error handler belongs to the whole process, so grab
 * errors are collected in global counters under a global mutex.
 */
#include "platform/x11/x11_hotkeys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::platform::x11 {

namespace {

// Ties the code given to the callback to the keysym looked up on the server and the name used in
// reports.
struct GrabbedKey {
    int vk;
    KeySym keysym;
    const char* name;
};

constexpr std::array<GrabbedKey, 2> kKeys{{{kVkF8, XK_F8, "F8"}, {kVkF3, XK_F3, "F3"}}};

// Xlib's error handler is one per process: grabs are made (and synced) under this lock with
// the recording handler installed, and the previous handler is put back afterwards.
std::mutex g_error_mutex;
// Set to zero before each key's grabs and read after a sync, so they describe that key alone.
std::atomic<int> g_access_errors{0};
std::atomic<int> g_other_errors{0};

// Xlib's default handler ends the process on an error; returning from this one lets grab_all carry
// on and report the key.
int record_error(Display*, XErrorEvent* event) {
    if (event->error_code == BadAccess) {
        ++g_access_errors;
    } else {
        ++g_other_errors;
    }
    return 0;
}

// Closes the display connection.
struct DisplayCloser {
    void operator()(Display* display) const {
        if (display != nullptr) {
            XCloseDisplay(display);
        }
    }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// A pipe that wakes the listener thread for its stop.
struct WakePipe {
    int read_end = -1;
    int write_end = -1;
    // If pipe fails, both ends stay -1 and start refuses to run, since a listener without a pipe
    // could not be woken.
    WakePipe() {
        int fds[2];
        if (pipe(fds) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~WakePipe() {
        if (read_end >= 0) {
            close(read_end);
        }
        if (write_end >= 0) {
            close(write_end);
        }
    }
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;
    [[nodiscard]] bool ok() const { return read_end >= 0 && write_end >= 0; }
};

// The modifier bit that Num Lock sets on this server (Mod2 on most).
unsigned num_lock_mask(Display* display) {
    unsigned mask = 0;
    const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr) {
        return Mod2Mask;
    }
    // The map holds eight rows of max_keypermod keycodes, one row for each modifier bit. With four
    // keys a row, Num Lock at index 16 is in row 4, which gives 1 << 4, the value of Mod2Mask.
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            // Unused slots hold 0, so a keyboard without Num Lock must not be compared with them.
            if (num_lock != 0 && map->modifiermap[modifier * map->max_keypermod + k] == num_lock) {
                mask = 1u << modifier;
            }
        }
    }
    XFreeModifiermap(map);
    return mask == 0 ? Mod2Mask : mask;
}

class X11Hotkeys final : public HotkeyListener {
  public:
    explicit X11Hotkeys(X11HotkeyOptions options) : options_(std::move(options)) {}
    // The thread uses the members through this, so it has to be joined before they are destroyed.
    ~X11Hotkeys() override { stop(); }
    X11Hotkeys(const X11Hotkeys&) = delete;
    X11Hotkeys& operator=(const X11Hotkeys&) = delete;

    bool start(std::function<void(int vk)> on_key) override {
        // A joinable thread means that stop has not been called since the last start, so a second
        // start is refused.
        if (thread_.joinable() || !wake_.ok()) {
            return false;
        }
        XInitThreads();
        DisplayHandle display(
            XOpenDisplay(options_.display_name.empty() ? nullptr : options_.display_name.c_str()));
        if (!display) {
            report("全局热键：无法连接 X 显示服务器，F8/F3 热键不可用。");
            return false;
        }
        keycodes_.clear();
        // On failure the local handle closes the connection, and display_ is left as it was.
        if (!grab_all(display.get())) {
            return false;
        }
        // Held keys repeat as presses without releases in between, so a press of a key
        // already down is the repeat.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(display.get(), True, &supported);
        // Everything the listener reads is in place before the thread starts, and start does not
        // touch the display afterwards.
        display_ = std::move(display);
        on_key_ = std::move(on_key);
        thread_ = std::thread([this] { listen(); });
        return true;
    }

    // Does nothing when no listener was started. It must not be called from the key callback,
    // which runs on the listener thread and would be joining itself.
    void stop() override {
        if (!thread_.joinable()) {
            return;
        }
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(wake_.write_end, &byte, 1);
        thread_.join();
        // The listener uses this connection until it returns, so it is closed only after the join.
        // Closing it also gives up the key grabs.
        display_.reset();
    }

  private:
    // grab_all calls this with g_error_mutex held, so the report callback must not start another
    // listener.
    void report(const std::string& line) const {
        if (options_.report) {
            options_.report(line);
        }
    }

    // Grabs each key with the four lock combinations; reports a key that another client
    // holds. True when at least one key was grabbed.
    bool grab_all(Display* display) {
        const Window root = DefaultRootWindow(display);
        const unsigned num_lock = num_lock_mask(display);
        // A grab matches only its exact modifier state, so without these variants the hotkeys
        // would stop working while Caps Lock or Num Lock is on.
        const std::array<unsigned, 4> modifiers{0u, LockMask, num_lock, LockMask | num_lock};
        std::lock_guard<std::mutex> lock(g_error_mutex);
        // Errors of earlier requests are drawn out first, so that they reach the previous handler
        // and are not counted here.
        XSync(display, False);
        const auto previous = XSetErrorHandler(record_error);
        for (const GrabbedKey& key : kKeys) {
            const KeyCode code = XKeysymToKeycode(display, key.keysym);
            if (code == 0) {
                report(std::string("全局热键 ") + key.name + "：键盘映射中没有这个键，不可用。");
                continue;
            }
            g_access_errors = 0;
            g_other_errors = 0;
            for (const unsigned modifier : modifiers) {
                XGrabKey(display, code, modifier, root, False, GrabModeAsync, GrabModeAsync);
            }
            // XGrabKey only queues a request; the sync waits until the server has answered all
            // four, so the counters are complete when read.
            XSync(display, False);
            if (g_access_errors > 0 || g_other_errors > 0) {
                // One refused combination gives up the whole key, so that it does not work in some
                // lock states and fail in others.
                for (const unsigned modifier : modifiers) {
                    XUngrabKey(display, code, modifier, root);
                }
                XSync(display, False);
                report(std::string("全局热键 ") + key.name +
                       " 已被其他程序占用（X11 BadAccess），该热键不可用。");
                continue;
            }
            keycodes_.emplace_back(code, key.vk);
        }
        XSetErrorHandler(previous);
        return !keycodes_.empty();
    }

    void listen() {
        Display* display = display_.get();
        std::array<pollfd, 2> fds{
            {{ConnectionNumber(display), POLLIN, 0}, {wake_.read_end, POLLIN, 0}}};
        std::array<bool, 256> held{};
        for (;;) {
            // Xlib may already have read events from the socket into its own queue, where poll
            // cannot see them, so the queue is emptied before each wait.
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type != KeyPress && event.type != KeyRelease) {
                    continue;
                }
                // The mask keeps the index within the 256 entries of held.
                const unsigned code = event.xkey.keycode & 0xFFu;
                const bool down = event.type == KeyPress;
                // With detectable auto-repeat, holding a key gives press, press, press, release:
                // the first press finds held false and fires, and the next two are repeats.
                const bool repeat = down && held[code];
                held[code] = down;
                if (!down || repeat) {
                    continue;
                }
                for (const auto& [keycode, vk] : keycodes_) {
                    if (keycode == code && on_key_) {
                        // Runs on the listener thread, so a slow callback delays later keys and
                        // stop.
                        on_key_(vk);
                    }
                }
            }
            fds[0].revents = 0;
            fds[1].revents = 0;
            // Waits without a time limit for the server or the pipe; an interrupted wait goes
            // round again.
            if (poll(fds.data(), fds.size(), -1) < 0) {
                continue;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                return;
            }
            // The display connection is broken, so no more key events can come.
            if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
                return;
            }
        }
    }

    X11HotkeyOptions options_;
    WakePipe wake_;
    DisplayHandle display_;
    std::function<void(int)> on_key_;
    std::vector<std::pair<unsigned, int>> keycodes_;  // keycode, virtual key
    std::thread thread_;
};

}  // namespace

std::unique_ptr<HotkeyListener> make_x11_hotkeys(X11HotkeyOptions options) {
    return std::make_unique<X11Hotkeys>(std::move(options));
}

}  // namespace korvane::platform::x11
