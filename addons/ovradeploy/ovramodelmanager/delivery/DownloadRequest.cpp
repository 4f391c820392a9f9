/*
 * Keeps one callback reference per request by hand: copying adds one, destruction releases it, and
 * moving exchanges members without touching the count.
 */
#include "DownloadRequest.h"

#include <utility>

DownloadRequest::DownloadRequest(const DownloadRequest& other)
    : name(other.name)
    , mode(other.mode)
    , packages(other.packages)
    , paths(other.paths)
    , callback(other.callback)
    , invoker(other.invoker)
{
    if (callback)
        callback->AddRef();
}

DownloadRequest::DownloadRequest(DownloadRequest&& other) noexcept
{
    swap(other);
}

DownloadRequest& DownloadRequest::operator=(DownloadRequest other) noexcept
{
    // The by-value parameter brings its own reference and, after the swap, releases the old
    // callback as it is destroyed.
    swap(other);
    return *this;
}

DownloadRequest::~DownloadRequest()
{
    if (callback)
        callback->Release();
}

void DownloadRequest::setCallback(IOvraResourceManagerCallback* receiver)
{
    // Taken before the release below, so setting the same receiver again cannot drop its last
    // reference in between.
    if (receiver)
        receiver->AddRef();
    if (callback)
        callback->Release();
    callback = receiver;
}

void DownloadRequest::swap(DownloadRequest& other) noexcept
{
    std::swap(name, other.name);
    std::swap(mode, other.mode);
    std::swap(packages, other.packages);
    std::swap(paths, other.paths);
    std::swap(callback, other.callback);
    std::swap(invoker, other.invoker);
}
