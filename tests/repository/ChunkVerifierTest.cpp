// The chunk verifier: each chunk checked once its last byte is in, in any
// order.
#include "RepoTestKit.h"

#include "repository/trust/ChunkVerifier.h"
#include "repository/trust/RepositoryIndex.h"
#include "repository/core/Sha256.h"

#include <gtest/gtest.h>

using namespace repotest;

TEST(ChunkVerifierTest, ChecksEachChunkWhenItsLastByteArrivesInAnyOrder)
{
    // 10 KiB in 4 KiB chunks: 4096, 4096 and 2048 bytes.
    const QByteArray data = randomBytes(10 << 10);
    ovrarepo::IndexEntry entry;
    entry.size = data.size();
    entry.sha256 = ovrarepo::Sha256::hexOf(data);
    entry.chunkSize = 4096;
    entry.unpackedSize = 0;
    for (int at = 0; at < data.size(); at += 4096) {
        ovrarepo::Sha256 h;
        h.add(data.mid(at, 4096));
        entry.chunks.append(h.finish());
    }
    QByteArray spoiled = data;
    spoiled[5000] = static_cast<char>(~spoiled[5000]);
    struct Add {
        qint64 offset;
        qint64 length;
        bool spoil;
    };
    struct Row {
        const char* what;
        QVector<Add> adds;
        QVector<int> verified;
        QVector<int> failed;
        bool refused; // the last add is refused
    };
    const Row rows[] = {
        {"all at once", {{0, 10240, false}}, {0, 1, 2}, {}, false},
        {"pieces across chunk ends", {{0, 5000, false}, {5000, 5240, false}}, {0, 1, 2}, {}, false},
        {"last chunk first, then the others", {{8192, 2048, false}, {4096, 4096, false}, {0, 4096, false}}, {2, 1, 0}, {}, false},
        {"interleaved halves of two chunks", {{0, 2048, false}, {4096, 2048, false}, {2048, 2048, false}, {6144, 2048, false}}, {0, 1}, {}, false},
        {"a damaged chunk fails alone", {{0, 10240, true}}, {0, 2}, {1}, false},
        {"asked again from its start after failing", {{4096, 4096, true}, {4096, 4096, false}}, {1}, {1}, false},
        {"started over from its first byte", {{0, 3000, false}, {0, 4096, false}}, {0}, {}, false},
        {"a gap inside a chunk", {{0, 1000, false}, {2000, 1000, false}}, {}, {}, true},
        {"bytes not following the chunk's", {{100, 50, false}}, {}, {}, true},
        {"past the end", {{8192, 4096, false}}, {}, {}, true},
        {"negative offset", {{-1, 10, false}}, {}, {}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ovrarepo::ChunkVerifier v(entry);
        ASSERT_EQ(v.count(), 3);
        EXPECT_EQ(v.lengthOf(2), 2048);
        ovrarepo::ChunkVerifier::Outcome out;
        bool refused = false;
        for (const Add& a : row.adds) {
            const QByteArray& src = a.spoil ? spoiled : data;
            const QByteArray piece = a.offset >= 0 ? src.mid(static_cast<int>(a.offset), static_cast<int>(a.length)) : QByteArray(10, 'x');
            refused = !v.add(a.offset, piece.constData(), a.offset >= 0 ? a.length : 10, &out).ok();
        }
        EXPECT_EQ(refused, row.refused);
        EXPECT_EQ(out.verified, row.verified);
        EXPECT_EQ(out.failed, row.failed);
    }
    // Without a chunk list (format 1) the archive is one chunk, its SHA-256.
    ovrarepo::IndexEntry whole = entry;
    whole.chunkSize = 0;
    whole.chunks.clear();
    const ovrarepo::ChunkVerifier one(whole);
    EXPECT_EQ(one.count(), 1);
    EXPECT_TRUE(one.check(0, data.constData(), data.size()));
    EXPECT_FALSE(one.check(0, spoiled.constData(), spoiled.size()));
}
