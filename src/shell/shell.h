// The web-view shell behind one small interface. Two implementations, which the page
// cannot tell apart: the desktop window (GTK 3 + WebKitGTK) and the headless loopback
// HTTP bridge. Both serve the embedded front-end files and the same page-side API:
//
//   window.kelvo.App.<Method>(...args)  -> Promise of the result, rejected with the
//                                          error's text; one function per bound method,
//                                          so a missing method is detectable
//   window.kelvo.on(event, callback)    -> subscribes; returns a function that unsubscribes
//
// The shell serves that API as the script "/kelvo-bridge.js", which the page loads before
// its own script.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace shell {

// A bridge method: JSON array of arguments in, JSON result out, or an error whose text
// the page's promise is rejected with.
using Method = std::function<base::Result<base::Json>(const base::Json& args)>;

struct Binding {
  std::string name;  // exported name, upper camel case
  Method method;
};

// What the running shell hands to the hooks: the way to emit events to the page.
class Context {
 public:
  virtual ~Context() = default;
  // Delivers {event, data} to every subscriber; callable from any thread.
  virtual void emit(const std::string& event, const base::Json& data) = 0;
  // Asks the shell to quit (the run call then returns); callable from any thread. The
  // application asks for it itself, so beforeClose is not consulted.
  virtual void quit() = 0;
};

struct Hooks {
  std::function<void(Context&)> startup;       // once, when the page host is ready
  // The user closes the window (headless: a signal the shell owns, or standard input
  // closed when asked to watch it); true keeps it open.
  std::function<bool(Context&)> beforeClose;
  std::function<void(Context&)> shutdown;      // once, before the run call returns
};

// Channels on the 0-255 scale. The window is never translucent: alpha 0 leaves the view
// transparent, any other alpha (1 or 255 alike) is opaque.
struct Colour {
  int r = 0, g = 0, b = 0, a = 255;
};

struct WindowOptions {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  Colour background;
  std::string dragRegionProperty;  // CSS custom property marking draggable regions
  std::string dragRegionValue;     // its value ("drag")
};

// One embedded file of the front end.
struct Asset {
  std::string path;  // "/index.html"
  std::string contentType;
  std::string_view data;
};

// The front-end build embedded in the executable ("/" serves "/index.html").
const std::vector<Asset>& embeddedAssets();
const Asset* findAsset(const std::vector<Asset>& assets, std::string path);

struct HeadlessOptions {
  std::string listen = "127.0.0.1:0";  // loopback only; other addresses are refused
  std::string token;                   // empty: KELVO_BRIDGE_TOKEN, else random
  // Treat the end of standard input like closing the window (for a parent process that
  // holds a pipe to us). Off by default: `kelvo </dev/null` must keep running.
  bool quitOnStdinClose = false;
};

// Each blocks until the application quits. runHeadless prints the page's address, with the
// token in its fragment, as the first line of standard output. It stops on Context::quit(),
// and on SIGINT/SIGTERM only while nobody else handles those signals (the application's
// entry function owns them once it has installed its handler or blocked them).
base::Result<void> runDesktop(const WindowOptions& window, const std::vector<Binding>& bindings, const Hooks& hooks,
                              const std::vector<Asset>& assets);
base::Result<void> runHeadless(const HeadlessOptions& options, const std::vector<Binding>& bindings,
                               const Hooks& hooks, const std::vector<Asset>& assets);

// True when a graphical display can be opened (DISPLAY or WAYLAND_DISPLAY set and reachable).
// Call it from the thread that will run the window: on Linux it initialises GTK when it
// finds a display.
bool displayAvailable();

}  // namespace shell
