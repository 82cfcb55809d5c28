// GLib's socket class, when first made, sets SIGPIPE to ignored for the whole
// process (its sends use MSG_NOSIGNAL anyway). A Java VM owns that signal and,
// under -Xcheck:jni, checks every 10 ms that its own handler is in place: even
// a disposition put back at once can be caught changed, and the VM then
// reports the handler as replaced. So the class is made while GIO's call of
// signal() is pointed at one that changes nothing.
#pragma once

namespace orvane::geoclue {

// Makes GLib's socket class, leaving SIGPIPE's disposition as it is. True when
// GIO's call was kept out; false when GIO's relocation could not be found, and
// the disposition was only put back afterwards.
bool InitializeSocketsKeepingSigpipe() noexcept;

}  // namespace orvane::geoclue
