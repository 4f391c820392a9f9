// The file system the power-cut simulator serves, in memory: what the
// programs on the mount see (the current tree) and what a disk would hold
// after a power cut (the synced tree), kept apart.
//
// Data, modes and times of a file or folder reach the synced tree when that
// file or folder is synced (fsync, fdatasync, or fsync of a folder). A change
// of names (create, mkdir, symlink, unlink, rmdir, rename, exchange) reaches
// it when one of the folders it changes is synced, and then whole: a rename
// between two folders moves in one step, as a journaling file system commits
// it. Nothing else makes anything durable: the kernel does not hand a FUSE
// file system the syncfs() of its mount, so a program that relies on syncfs
// here loses what it did not sync file by file.
//
// The tree is loaded from a backing folder and written back there: the
// synced tree when the power is cut, the current one on a clean stop. Inode
// numbers are kept in a file beside the backing folder, so that a folder has
// the same number after a remount, as on a disk.
//
// Thread contract: one thread (the file system's single-threaded loop).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace powercut {

class PowerCutTree {
public:
    using Ino = std::uint64_t;
    static constexpr Ino kRoot = 1;

    enum class Kind { File, Folder, Symlink };

    struct Attributes {
        mode_t mode = 0;
        timespec atime{};
        timespec mtime{};
    };

    struct Node {
        Kind kind = Kind::File;
        std::string data;   // a file's content, a symlink's target
        Attributes attr;
        timespec ctime{};
        std::map<std::string, Ino> entries; // a folder's
        int links = 0;                      // names in the current tree
        // What the disk holds of it.
        std::string syncedData;
        Attributes syncedAttr;
        std::map<std::string, Ino> syncedEntries;
    };

    // Loads `backing` (its inode numbers from `backing`.inodes when there);
    // false with *why when it cannot be read.
    bool load(const std::string& backing, std::string* why);
    // Replaces the content of the backing folder by the synced tree (power
    // cut) or the current one (clean stop); false with *why.
    bool save(bool synced, std::string* why) const;

    // The node a path names in the current tree (no symlink followed), or 0.
    Ino resolve(const char* path) const;
    Node* node(Ino ino);
    const Node* node(Ino ino) const;
    // Fills *st for `ino`.
    void stat(Ino ino, struct stat* st) const;

    // Namespace changes: 0 or a negative errno.
    int create(const char* path, Kind kind, mode_t mode, const std::string& target, Ino* made);
    int remove(const char* path, bool folder);
    int rename(const char* from, const char* to, unsigned int flags);

    // Makes `ino`'s data and attributes durable, and for a folder every
    // change of names it took part in.
    void sync(Ino ino);

private:
    struct NameChange {
        // Folders it changes; the synced entries it sets (0: removes).
        std::vector<std::pair<Ino, std::pair<std::string, Ino>>> sets;
    };
    int split(const char* path, Ino* parent, std::string* leaf) const;
    Ino make(Kind kind, mode_t mode);
    void journal(NameChange change);
    bool loadFolder(const std::string& path, const std::string& rel, Ino into,
                    const std::map<std::string, Ino>& numbers, std::string* why);
    bool saveFolder(const std::string& path, const std::string& rel, Ino ino, bool synced, std::string* numbers,
                    std::string* why) const;

    std::string backing_;
    std::unordered_map<Ino, Node> nodes_;
    Ino next_ = 2;
    std::vector<NameChange> journal_; // changes of names not yet durable, in order
};

} // namespace powercut
