// Whether this process runs the component on a Qt it cannot serve: a Qt 6
// core library loaded beside our Qt 5 one, and no Qt 5 application object.
// Such a host's event loop is Qt 6's, so no download or answer of ours would
// ever run, and every load would wait for ever; LoadResource refuses it at
// once instead, and says why (once per process, under ovra.delivery).
// Plain functions; any thread.
#pragma once

namespace ovrakit {

class ForeignQtCheck {
public:
    // True, after a warning the first time, when loads cannot be served.
    [[nodiscard]] static bool refusesLoads();

    // Whether a Qt 6 core library is loaded in this process (platform part;
    // reads the loaded objects, never loads one: tests and tools that link the
    // kit must not look like they load libraries at run time).
    [[nodiscard]] static bool qt6CoreLoaded();
};

} // namespace ovrakit
