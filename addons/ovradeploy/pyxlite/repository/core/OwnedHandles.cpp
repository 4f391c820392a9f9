/*
 * Gives each C library handle type its own free function, chosen by overload on the pointer type,
 * so that one deleter serves them all; unique_ptr calls it only for non-null handles.
 */
#include "OwnedHandles.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <zstd.h>

namespace ovrarepo {

void CHandleFree::operator()(archive* a) const { archive_free(a); }
void CHandleFree::operator()(archive_entry* e) const { archive_entry_free(e); }
void CHandleFree::operator()(bio_st* b) const { BIO_free(b); }
void CHandleFree::operator()(evp_md_ctx_st* c) const { EVP_MD_CTX_free(c); }
void CHandleFree::operator()(evp_pkey_st* k) const { EVP_PKEY_free(k); }
void CHandleFree::operator()(ZSTD_DCtx_s* d) const { ZSTD_freeDCtx(d); }

} // namespace ovrarepo
