/*
 * Turns each OnResourceLoaded call into Qt strings, which copy the caller's buffers, and passes
 * them to the sink; the object's lifetime rests on an atomic count that starts at one.
 */
#include "LoadCallback.h"

#include "kit/IOvraResourceManager.h"
#include "kit/QuerySingleInterface.h"

LoadCallback::LoadCallback(Sink sink) : sink_(std::move(sink)) {}

LoadCallback::~LoadCallback() = default;

HRESULT LoadCallback::QueryInterface(const IID& iid, void** object)
{
    return querySingleInterface(static_cast<IOvraResourceManagerCallback*>(this), IID_IOvraResourceManagerCallback, iid,
                                object);
}

ULONG LoadCallback::AddRef() { return references_.fetch_add(1) + 1; }

ULONG LoadCallback::Release()
{
    const ULONG left = references_.fetch_sub(1) - 1;
    // fetch_sub returns the old count, so 1 gives left == 0; left is a local because no member may
    // be read after the delete.
    if (left == 0)
        delete this;
    return left;
}

HRESULT LoadCallback::OnResourceLoaded(const char* name, bool success, const unsigned short* const* paths, int count)
{
    try {
        QStringList folders;
        // A null array counts as no folders.
        for (int i = 0; paths && i < count; ++i) {
            // A failed request lists empty strings for the packages it did not get.
            if (paths[i] && paths[i][0] != 0)
                folders.append(QString::fromUtf16(paths[i]));
        }
        if (sink_)
            sink_(QString::fromUtf8(name ? name : ""), success, folders);
    } catch (...) {
        // Nothing may leave through the interface.
    }
    return S_OK;
}
