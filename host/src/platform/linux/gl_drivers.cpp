// No GL drivers in this process. The view paints without the GPU (policy NEVER): the web process
// draws into shared memory and this process only copies its frames to the window. Yet GDK's GLX
// probe at display open and WebKit's EGL display here would load Mesa, and with it LLVM: about
// 25 MB for nothing. GDK_GL=disable stops the first. libglvnd reads its EGL vendor list once, at
// the first EGL call: made at once under a list that names no file, that call leaves this process
// without an EGL driver, and the list goes again before GTK or WebKit starts a thread or a
// process, so the web process, which cannot run without EGL, finds its driver. GDK_GL stays until
// the web process runs (it opens GDK's display too and would probe GLX beside its EGL); programs
// started later, the browser or the server, get the user's environment. A variable the user set
// is left alone.
#include <EGL/egl.h>
#include <glib.h>

#include "platform/linux/web_app_gtk.h"

namespace tovak::platform::webview {

namespace {

bool gdk_gl_disabled = false;

}  // namespace

void keep_gl_drivers_out() {
    if (g_getenv("GDK_GL") == nullptr) {
        gdk_gl_disabled = g_setenv("GDK_GL", "disable", FALSE) != FALSE;
    }
    constexpr const char* vendor_files = "__EGL_VENDOR_LIBRARY_FILENAMES";
    if (g_getenv(vendor_files) == nullptr && g_getenv("__EGL_VENDOR_LIBRARY_DIRS") == nullptr &&
        g_setenv(vendor_files, "/dev/null", FALSE)) {
        eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
        g_unsetenv(vendor_files);
    }
}

// Removing a variable leaves the environment block in place, so threads reading it meanwhile are
// safe.
void let_later_programs_use_gl() {
    if (gdk_gl_disabled) {
        g_unsetenv("GDK_GL");
        gdk_gl_disabled = false;
    }
}

}  // namespace tovak::platform::webview
