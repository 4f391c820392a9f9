// Compresses a byte stream into a file as zstd frames cut where the caller
// says: the frame under way can be ended, and the next one made to start at
// a multiple of a given size, the gap filled with a skippable frame (which
// every zstd reader passes over: `zstd -d`, libarchive, libzstd). A file's
// data in frames of its own that start on a chunk boundary decompresses
// without any byte before it, so a client that has the file need not fetch
// those chunks. Plain synchronous class; one thread.
#pragma once

#include "repository/core/RepositoryResult.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>

struct ZSTD_CCtx_s;

namespace ovrarepo {

class ZstdFrameWriter {
public:
    // The smallest skippable frame (magic and length).
    static constexpr qint64 kSkippableHeader = 8;

    ZstdFrameWriter();
    ~ZstdFrameWriter();
    ZstdFrameWriter(const ZstdFrameWriter&) = delete;
    ZstdFrameWriter& operator=(const ZstdFrameWriter&) = delete;

    [[nodiscard]] RepositoryResult open(const QString& path, int level);
    [[nodiscard]] RepositoryResult write(const char* data, qint64 size);
    // Ends the frame under way (nothing when none is).
    [[nodiscard]] RepositoryResult endFrame();
    // Ends the frame and pads so that the next frame starts at a multiple of
    // `boundary` (a gap too short for a skippable frame grows by one
    // boundary).
    [[nodiscard]] RepositoryResult alignTo(qint64 boundary);
    // Compressed bytes written so far.
    qint64 position() const { return position_; }
    // Ends the last frame and closes the file.
    [[nodiscard]] RepositoryResult close();

private:
    [[nodiscard]] RepositoryResult compress(const char* data, qint64 size, bool end);
    [[nodiscard]] RepositoryResult put(const char* data, qint64 size);

    struct FreeContext {
        void operator()(ZSTD_CCtx_s* c) const;
    };
    std::unique_ptr<ZSTD_CCtx_s, FreeContext> ctx_;
    QFile out_;
    QByteArray buf_;
    bool inFrame_ = false;
    qint64 position_ = 0;
};

} // namespace ovrarepo
