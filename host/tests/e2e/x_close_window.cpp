// Asks the shown windows of one process to close, as a window manager's close button does (a
// WM_DELETE_WINDOW message): x_close_window <pid>. Prints how many windows were asked.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Tells whether the window names this process in its _NET_WM_PID property. A window without the
// property gives a count of 0 and so does not match.
bool has_pid(Display* display, Window window, unsigned long pid) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    if (XGetWindowProperty(display, window, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) != Success) {
        return false;
    }
    // Xlib hands back format 32 items as an array of longs, even where a long has 64 bits, so the
    // value must be read as unsigned long and not as a 32-bit integer.
    const bool match = data != nullptr && count == 1 && format == 32 &&
                       *reinterpret_cast<unsigned long*>(data) == pid;
    XFree(data);
    return match;
}

// A window that does not list WM_DELETE_WINDOW has not agreed to handle the message, so the caller
// skips it.
bool takes_delete(Display* display, Window window, Atom delete_window) {
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(display, window, &protocols, &count) == 0) return false;
    bool found = false;
    for (int i = 0; i < count; ++i) found = found || protocols[i] == delete_window;
    XFree(protocols);
    return found;
}

// IsViewable also requires the window's ancestors to be mapped. A window that has gone away or is
// hidden counts as not shown.
bool shown(Display* display, Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, window, &attributes) != 0 &&
           attributes.map_state == IsViewable;
}

void ask_to_close(Display* display, Window window, Atom protocols, Atom delete_window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    // Format 32 selects the data.l array, where the protocol goes first and a timestamp second.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the X server sends the event to the client that created the window.
    XSendEvent(display, window, False, NoEventMask, &event);
}

}  // namespace

// Exits with 2 for wrong usage, 1 when the display cannot be opened or no window was asked, and 0
// otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: x_close_window <pid>\n");
        return 2;
    }
    const unsigned long pid = std::strtoul(argv[1], nullptr, 10);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "x_close_window: cannot open the display\n");
        return 1;
    }
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    int asked = 0;
    // Without a window manager the top-level windows are the root's children.
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count; ++i) {
            const Window window = children[i];
            if (!has_pid(display, window, pid) || !shown(display, window) ||
                !takes_delete(display, window, delete_window)) {
                continue;
            }
            ask_to_close(display, window, protocols, delete_window);
            ++asked;
        }
        XFree(children);
    }
    // Requests may still sit in Xlib's buffer, and closing the display sends them before the
    // program ends.
    XCloseDisplay(display);
    std::printf("%d\n", asked);
    return asked > 0 ? 0 : 1;
}
