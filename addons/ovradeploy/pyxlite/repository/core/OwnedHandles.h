// Owners for the handles of the C libraries we use (libarchive, OpenSSL,
// libzstd):
// Owned<T> frees its handle with the library's own function when it goes,
// on every path, and may hold null. Plain values; any thread.
#pragma once

#include "RepositoryGlobal.h"

#include <memory>

struct archive;
struct archive_entry;
struct bio_st;
struct evp_md_ctx_st;
struct evp_pkey_st;
struct ZSTD_DCtx_s;

namespace ovrarepo {

struct OVRAREPO_API CHandleFree {
    void operator()(archive* a) const;        // a reader or writer alike
    void operator()(archive_entry* e) const;
    void operator()(bio_st* b) const;
    void operator()(evp_md_ctx_st* c) const;
    void operator()(evp_pkey_st* k) const;
    void operator()(ZSTD_DCtx_s* d) const;
};

template <class T>
using Owned = std::unique_ptr<T, CHandleFree>;

} // namespace ovrarepo
