/*
 * Writes the Motif hints property on an X11 window over Qt's own xcb connection; without
 * QUILLBOX_HAVE_XCB the function is empty.
 */
#include "WindowFrame.h"

#include <QGuiApplication>
#include <QWidget>

#if defined(QUILLBOX_HAVE_XCB)
#include <QtGui/qguiapplication_platform.h>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>
#endif

void RequestCaptionOnlyTitleBar([[maybe_unused]] QWidget* window)
{
#if defined(QUILLBOX_HAVE_XCB)
    // Null when Qt runs on another platform, such as Wayland; the window is then left alone.
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return;
    xcb_connection_t* connection = x11->connection();

    static constexpr char kAtomName[] = "_MOTIF_WM_HINTS";
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(kAtomName)), kAtomName);
    // Waits for the server's answer. The reply is heap memory owned by the caller, so the atom is
    // copied out before free().
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply)
        return;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);

    // flags, functions, decorations, input mode, status (the Motif window manager hints).
    constexpr std::uint32_t kHintsFunctions = 1u << 0;
    constexpr std::uint32_t kHintsDecorations = 1u << 1;
    constexpr std::uint32_t kFunctionMove = 1u << 2;
    constexpr std::uint32_t kDecorationBorder = 1u << 1;
    constexpr std::uint32_t kDecorationTitle = 1u << 3;
    // The words are 3, 4, 10, 0, 0: both fields count, and 10 is border (2) plus title (8).
    const std::array<std::uint32_t, 5> hints{kHintsFunctions | kHintsDecorations, kFunctionMove,
                                             kDecorationBorder | kDecorationTitle, 0, 0};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window->winId()), atom,
                        atom, 32, std::uint32_t(hints.size()), hints.data());
    // xcb only queues requests; the flush sends this one now.
    xcb_flush(connection);
#endif
}
