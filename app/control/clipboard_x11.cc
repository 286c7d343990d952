// Linux stand-in for the clipboard: the CLIPBOARD selection. Reading converts the current
// owner's selection to UTF8_STRING (or STRING) on the control thread's connection.
//
// Writing needs an owner that keeps answering other clients after `clipboard set` has returned:
// X keeps no clipboard contents, the owning client serves every request itself. So the text is
// handed to one background thread with its own connection, which owns the selection and serves
// TARGETS, UTF8_STRING and STRING (INCR for large texts) until another client takes it over.
// That thread touches nothing else of the desktop.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "app/control/clipboard_api.h"
#include "app/control/x11_connection.h"
#include "base/owned_thread.h"
#include "base/utf16.h"
#include "base/wake_event.h"

#include <X11/Xatom.h>

namespace tw::control {

namespace {

using x11::atom;

constexpr std::size_t kIncrChunk = 256 * 1024;
constexpr int kReplyTimeoutMs = 1000;
constexpr char kOwnerThreadName[] = "tesselwick-clipboard-owner";

std::string latin1_from_utf8(const std::string& text) {
  std::string out;
  for (const char16_t unit : utf8_to_utf16(text)) {
    out += unit <= 0xFF ? static_cast<char>(unit) : '?';
  }
  return out;
}

std::string utf8_from_latin1(const std::string& text) {
  std::u16string units;
  for (const char c : text) units += static_cast<char16_t>(static_cast<unsigned char>(c));
  return utf16_to_utf8_lossy(units);
}

// Waits for an event that `match` accepts, reading the connection as it comes in.
template <class Match>
bool wait_event(Display* display, XEvent& event, Match match, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    while (XPending(display) > 0) {
      XNextEvent(display, &event);
      if (match(event)) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()));
  }
}

class SelectionOwner {
 public:
  // Owns CLIPBOARD with `text` (nothing: owns it with no text). False when no server answers
  // or the server did not give us the selection.
  bool own(std::optional<std::string> text) {
    std::unique_lock lock(mutex_);
    if (!serving_) {
      auto wake = WakeEvent::create();
      if (!wake) return false;
      thread_ = OwnedThread();  // joins one that ended; it needs the lock no more
      wake_ = std::move(*wake);
      serving_ = true;
      thread_ =
          OwnedThread(kOwnerThreadName, [this](std::stop_token stop) { run(std::move(stop)); });
    }
    request_ = Request{std::move(text), std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""};
    wake();
    done_.wait(lock, [&] { return !request_; });
    return request_ok_;
  }

  // The selection goes unserved until the next `own`; true when the thread ended by `deadline`.
  bool stop(ThreadDeadline deadline) { return thread_.stop_and_join(deadline); }

  // The window that owns the selection for us, while we hold it.
  Window owning_window() {
    std::lock_guard lock(mutex_);
    return owned_ ? window_ : None;
  }

  std::optional<std::string> text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  struct Request {
    std::optional<std::string> text;
    std::string display;
  };
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::string data;
    std::size_t offset = 0;
  };

  void wake() { wake_.raise(); }

  void run(std::stop_token stop) {
    {
      const std::stop_callback wake_on_stop(stop, [this] { wake(); });
      try {
        serve(stop);
      } catch (...) {
        // Ends like a stop; the next `own` starts a new thread.
      }
    }
    std::lock_guard lock(mutex_);
    serving_ = false;
    owned_ = false;
    request_.reset();
    request_ok_ = false;
    done_.notify_all();
  }

  void serve(const std::stop_token& stop) {
    for (;;) {
      pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {-1, POLLIN, 0}};
      if (display_ != nullptr) fds[1].fd = ConnectionNumber(display_);
      poll(fds, display_ != nullptr ? 2 : 1, -1);
      if (fds[0].revents & POLLIN) wake_.clear();
      if (stop.stop_requested()) return;
      std::optional<Request> request;
      {
        std::lock_guard lock(mutex_);
        request = request_;
      }
      if (display_ != nullptr) handle_events();
      if (request) {
        const bool ok = take_selection(*request);
        std::lock_guard lock(mutex_);
        request_ok_ = ok;
        request_.reset();
        done_.notify_all();
      }
    }
  }

  bool connect(const std::string& name) {
    if (display_ != nullptr && !connection_.broken() && name == display_name_) return true;
    {
      std::lock_guard lock(mutex_);
      owned_ = false;
    }
    transfers_.clear();
    display_ = connection_.get();
    display_name_ = name;
    if (display_ == nullptr) return false;
    const Window window =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display_, window, PropertyChangeMask);
    {
      std::lock_guard lock(mutex_);
      window_ = window;
    }
    clipboard_ = atom(display_, "CLIPBOARD");
    targets_ = atom(display_, "TARGETS");
    utf8_ = atom(display_, "UTF8_STRING");
    incr_ = atom(display_, "INCR");
    return true;
  }

  // A server timestamp for the ownership, from a property change of our own (ICCCM).
  Time server_time() {
    const Atom stamp = atom(display_, "_TESSELWICK_TIMESTAMP");
    XChangeProperty(display_, window_, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event{};
    const bool got = wait_event(
        display_, event,
        [&](XEvent& e) {
          if (e.type == PropertyNotify && e.xproperty.window == window_ &&
              e.xproperty.atom == stamp) {
            return true;
          }
          dispatch(e);
          return false;
        },
        kReplyTimeoutMs);
    return got ? event.xproperty.time : CurrentTime;
  }

  bool take_selection(const Request& request) {
    if (!connect(request.display)) return false;
    const Time time = server_time();
    XSetSelectionOwner(display_, clipboard_, window_, time);
    const bool ok = XGetSelectionOwner(display_, clipboard_) == window_ && !connection_.broken();
    std::lock_guard lock(mutex_);
    owned_ = ok;
    text_ = ok ? request.text : std::nullopt;
    return ok;
  }

  void handle_events() {
    while (!connection_.broken() && XPending(display_) > 0) {
      XEvent event{};
      XNextEvent(display_, &event);
      dispatch(event);
    }
    if (connection_.broken()) {
      display_ = nullptr;  // reopened by the next request
      std::lock_guard lock(mutex_);
      owned_ = false;
      text_.reset();
    }
  }

  void dispatch(XEvent& event) {
    if (event.type == SelectionClear && event.xselectionclear.selection == clipboard_) {
      std::lock_guard lock(mutex_);
      owned_ = false;
      text_.reset();
    } else if (event.type == SelectionRequest) {
      answer(event.xselectionrequest);
    } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
      continue_transfer(event.xproperty.window, event.xproperty.atom);
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    std::optional<std::string> text;
    bool owned = false;
    {
      std::lock_guard lock(mutex_);
      owned = owned_;
      text = text_;
    }
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display_;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Atom property = request.property == None ? request.target : request.property;
    x11::ErrorTrap trap(display_);
    if (owned && request.selection == clipboard_) {
      if (request.target == targets_) {
        std::vector<Atom> offered{targets_};
        if (text) offered.insert(offered.end(), {utf8_, XA_STRING});
        XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered.data()),
                        static_cast<int>(offered.size()));
        reply.property = property;
      } else if (text && (request.target == utf8_ || request.target == XA_STRING)) {
        std::string data = request.target == utf8_ ? *text : latin1_from_utf8(*text);
        if (data.size() > kIncrChunk) {
          // Too large for one property: announce INCR and send chunks as the requestor deletes.
          XSelectInput(display_, request.requestor, PropertyChangeMask);
          const long size = static_cast<long>(data.size());
          XChangeProperty(display_, request.requestor, property, incr_, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          transfers_.push_back({request.requestor, property, request.target, std::move(data)});
        } else {
          XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
        }
        reply.property = property;
      }
    }
    XEvent event{};
    event.xselection = reply;
    XSendEvent(display_, request.requestor, False, NoEventMask, &event);
    (void)trap.failed();
  }

  void continue_transfer(Window requestor, Atom property) {
    const auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == requestor && t.property == property;
    });
    if (it == transfers_.end()) return;
    x11::ErrorTrap trap(display_);
    const std::size_t length = std::min(kIncrChunk, it->data.size() - it->offset);
    XChangeProperty(display_, requestor, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                    static_cast<int>(length));
    it->offset += length;
    // The zero-length chunk that ends the transfer has just been written.
    const bool finished = length == 0;
    if (finished) XSelectInput(display_, requestor, NoEventMask);
    // A requestor that went away ends its transfer too.
    if (trap.failed() || finished) transfers_.erase(it);
  }

  WakeEvent wake_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Request> request_;
  bool request_ok_ = false;
  bool serving_ = false;  // a thread runs and takes requests
  bool owned_ = false;
  std::optional<std::string> text_;

  // Owner thread only.
  x11::Connection connection_;
  Display* display_ = nullptr;
  std::string display_name_;
  Window window_ = None;
  Atom clipboard_ = None;
  Atom targets_ = None;
  Atom utf8_ = None;
  Atom incr_ = None;
  std::vector<Transfer> transfers_;

  // Last: stopped and joined before the members it uses go.
  OwnedThread thread_;
};

class X11Clipboard final : public ClipboardApi {
 public:
  WindowHandle desktop_window() override {
    Display* display = x11::control_display();
    return display == nullptr ? 0 : DefaultRootWindow(display);
  }

  bool open(WindowHandle) override {
    if (opened_ || x11::control_display() == nullptr) return false;
    opened_ = true;
    return true;
  }

  void close() override {
    opened_ = false;
    reading_.reset();
  }

  bool unicode_text_available() override {
    reading_.reset();
    Display* display = x11::control_display();
    if (display == nullptr) return false;
    const Atom clipboard = atom(display, "CLIPBOARD");
    const Window owner = XGetSelectionOwner(display, clipboard);
    if (owner == None) return false;
    if (owner == owner_.owning_window()) {
      const auto text = owner_.text();
      reading_ = text;
      return text.has_value();
    }
    const auto targets = convert(display, atom(display, "TARGETS"));
    if (!targets) return true;  // an owner without TARGETS may still give text; the read tells
    std::vector<Atom> atoms(targets->size() / sizeof(Atom));
    if (!atoms.empty()) std::memcpy(atoms.data(), targets->data(), atoms.size() * sizeof(Atom));
    const auto offers = [&](Atom a) {
      return std::find(atoms.begin(), atoms.end(), a) != atoms.end();
    };
    return offers(atom(display, "UTF8_STRING")) || offers(XA_STRING);
  }

  ClipboardRead read_unicode_block() override {
    ClipboardRead read;
    std::optional<std::string> text;
    if (reading_) {
      text = reading_;
    } else if (Display* display = x11::control_display()) {
      if (auto utf8 = convert(display, atom(display, "UTF8_STRING"))) {
        text = std::move(*utf8);
      } else if (auto latin1 = convert(display, XA_STRING)) {
        text = utf8_from_latin1(*latin1);
      }
    }
    if (!text) {
      read.status = ClipboardRead::Outcome::kNoHandle;
      read.last_error = ETIMEDOUT;
      return read;
    }
    std::u16string units = utf8_to_utf16(*text);
    units += u'\0';
    for (const char16_t unit : units) {
      read.bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
      read.bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return read;
  }

  NewClipboardBlock new_unicode_block(std::u16string_view units) override {
    NewClipboardBlock block;
    block.block = ++last_block_;
    blocks_[block.block] = std::u16string(units);
    return block;
  }

  void free_block(ClipboardBlock block) override { blocks_.erase(block); }

  std::vector<std::string> stop_background(ThreadDeadline deadline) override {
    if (owner_.stop(deadline)) return {};
    return {kOwnerThreadName};
  }

  OsCall empty() override {
    if (!opened_) return {false, EPERM};
    if (!owner_.own(std::nullopt)) return {false, x11::kNoDisplayError};
    return {};
  }

  OsCall set_unicode_block(ClipboardBlock block) override {
    const auto it = blocks_.find(block);
    if (!opened_ || it == blocks_.end()) return {false, EINVAL};
    std::u16string units = it->second;
    if (const auto nul = units.find(u'\0'); nul != std::u16string::npos) units.resize(nul);
    if (!owner_.own(utf16_to_utf8_lossy(units))) return {false, x11::kNoDisplayError};
    blocks_.erase(it);
    return {};
  }

 private:
  // The selection converted to `target` into a property of our window, INCR included.
  std::optional<std::string> convert(Display* display, Atom target) {
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    auto data = convert_into(display, window, target);
    XDestroyWindow(display, window);
    return data;
  }

  std::optional<std::string> convert_into(Display* display, Window window, Atom target) {
    const Atom property = atom(display, "_TESSELWICK_SELECTION");
    const Atom incr = atom(display, "INCR");
    XDeleteProperty(display, window, property);
    XConvertSelection(display, atom(display, "CLIPBOARD"), target, property, window, CurrentTime);
    XEvent event{};
    if (!wait_event(
            display, event,
            [&](XEvent& e) {
              return e.type == SelectionNotify && e.xselection.requestor == window;
            },
            kReplyTimeoutMs) ||
        event.xselection.property == None) {
      return std::nullopt;
    }
    auto first = x11::read_property(display, window, property, AnyPropertyType, true);
    if (!first) return std::nullopt;
    if (first->type != incr) return std::string(first->data.begin(), first->data.end());
    std::string data;
    for (;;) {
      const auto new_value = [&](XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window &&
               e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
      };
      if (!wait_event(display, event, new_value, kReplyTimeoutMs)) return std::nullopt;
      const auto chunk = x11::read_property(display, window, property, AnyPropertyType, true);
      if (!chunk) return std::nullopt;
      if (chunk->data.empty()) return data;
      data.append(chunk->data.begin(), chunk->data.end());
    }
  }

  SelectionOwner owner_;
  bool opened_ = false;
  std::optional<std::string> reading_;  // our own text, while we own the selection
  std::map<ClipboardBlock, std::u16string> blocks_;
  ClipboardBlock last_block_ = 0;
};

}  // namespace

ClipboardApi* platform_clipboard() {
  // Never destroyed: at exit the X server may already be gone, and closing a connection to a
  // dead server can hang the process.
  return &leak_forever<X11Clipboard>();
}

}  // namespace tw::control
