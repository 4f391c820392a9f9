/*
 * Keeps one file tree in two versions, current and synced, and copies it from and to a real
 * folder. create(), remove() and rename() find the parent folder by path, change its current
 * entries at once and append the same change to journal_. sync() copies a node's current state
 * into its synced fields and, for a folder, replays the journaled changes that touch it. load()
 * has to run first, because the other calls start from the root node it makes; save() writes out
 * one version. A node that loses its name stays in nodes_ until the next load(), since the synced
 * entries may still point to it.
 */
#include "PowerCutTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace powercut {
namespace {

// Counted in slashes of the path below the backing folder: "a/b/c" counts 2.
constexpr int kMaxDepth = 256;

// Reads errno, so call it before anything else that could set it again.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

timespec now()
{
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// False when the file cannot be opened. An empty file gives true and an empty string: inserting an
// empty buffer sets the fail bit of `s`, which is not looked at.
bool readAll(const std::string& path, std::string* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// Loops because write() may take less than it was given. Empty data succeeds without a write.
bool writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as a failure too, otherwise the loop could spin without moving
        // `done`.
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Empties `path` (a folder of the backing), no symlink followed.
bool emptyFolder(const std::string& path, std::string* why)
{
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
        *why = errnoText("cannot open " + path);
        return false;
    }
    // A failure does not end the loop: the other entries are still removed, and *why keeps the
    // last failure.
    bool ok = true;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string child = path + '/' + name;
        struct stat st {};
        if (::lstat(child.c_str(), &st) != 0)
            continue;
        // The mode kept for a folder may deny its owner listing or deleting in it, so it is opened
        // to 0700 before going in. lstat() reports a symlink to a folder as a link, which
        // therefore goes to unlink() below and leaves its target alone.
        if (S_ISDIR(st.st_mode)) {
            ::chmod(child.c_str(), 0700);
            // The call stands before `&& ok`, so that an earlier failure does not skip this
            // folder.
            ok = emptyFolder(child, why) && ok;
            if (::rmdir(child.c_str()) != 0) {
                *why = errnoText("cannot remove " + child);
                ok = false;
            }
        } else if (::unlink(child.c_str()) != 0) {
            *why = errnoText("cannot remove " + child);
            ok = false;
        }
    }
    ::closedir(d);
    return ok;
}

} // namespace

// The pointer stays good while other nodes are added, as an unordered_map does not move its
// elements; load() clears them and ends it.
PowerCutTree::Node* PowerCutTree::node(Ino ino)
{
    const auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : &it->second;
}

const PowerCutTree::Node* PowerCutTree::node(Ino ino) const
{
    const auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : &it->second;
}

// Reads the list of numbers before the tree, so that next_ is already above every number in the
// list when loadFolder() hands out fresh ones. Everything loaded counts as synced.
bool PowerCutTree::load(const std::string& backing, std::string* why)
{
    backing_ = backing;
    nodes_.clear();
    journal_.clear();
    std::map<std::string, Ino> numbers;
    std::string text;
    // No list is no error: every entry then gets a fresh number.
    if (readAll(backing + ".inodes", &text)) {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            // A line is the number, a tab and the path below the backing folder. "7\tdocs/a.txt"
            // maps "docs/a.txt" to 7 and raises next_ from 2 to 8. The first tab splits, so a tab
            // within a name is kept.
            const size_t tab = line.find('\t');
            if (tab == std::string::npos)
                continue;
            const Ino ino = std::stoull(line.substr(0, tab));
            numbers[line.substr(tab + 1)] = ino;
            if (ino >= next_)
                next_ = ino + 1;
        }
    }
    struct stat st {};
    // lstat() makes a symlink to a folder fail here as well.
    if (::lstat(backing.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = errnoText("the backing folder " + backing + " is not a folder");
        return false;
    }
    Node& root = nodes_[kRoot];
    root.kind = Kind::Folder;
    root.attr.mode = st.st_mode & 07777;
    root.attr.atime = st.st_atim;
    root.attr.mtime = st.st_mtim;
    root.ctime = st.st_ctim;
    root.links = 1;
    root.syncedAttr = root.attr;
    return loadFolder(backing, std::string(), kRoot, numbers, why);
}

bool PowerCutTree::loadFolder(const std::string& path, const std::string& rel, Ino into,
                              const std::map<std::string, Ino>& numbers, std::string* why)
{
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
        *why = errnoText("cannot open " + path);
        return false;
    }
    // The names are collected and the folder closed before going deeper, so that the recursion
    // holds one folder open at a time, not one for each level.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        const std::string child = path + '/' + name;
        const std::string childRel = rel.empty() ? name : rel + '/' + name;
        struct stat st {};
        if (::lstat(child.c_str(), &st) != 0) {
            *why = errnoText("cannot read " + child);
            return false;
        }
        const auto known = numbers.find(childRel);
        // A listed number is reused when no node has it yet. If two paths are listed with 7, the
        // first one loaded keeps 7 and the other takes next_. The root is already in nodes_, so
        // its number is not given out again.
        const Ino ino = known != numbers.end() && nodes_.count(known->second) == 0 ? known->second : next_++;
        Node& n = nodes_[ino];
        n.attr.mode = st.st_mode & 07777;
        n.attr.atime = st.st_atim;
        n.attr.mtime = st.st_mtim;
        n.ctime = st.st_ctim;
        n.links = 1;
        if (S_ISDIR(st.st_mode)) {
            n.kind = Kind::Folder;
        } else if (S_ISLNK(st.st_mode)) {
            n.kind = Kind::Symlink;
            // readlink() adds no terminating zero, so the target is taken by the returned length.
            std::vector<char> buf(size_t(st.st_size) + 1);
            const ssize_t len = ::readlink(child.c_str(), buf.data(), buf.size());
            if (len < 0) {
                *why = errnoText("cannot read the link " + child);
                return false;
            }
            n.data.assign(buf.data(), size_t(len));
        } else if (S_ISREG(st.st_mode)) {
            n.kind = Kind::File;
            if (!readAll(child, &n.data)) {
                *why = "cannot read " + child;
                return false;
            }
        } else {
            continue; // nothing else is kept
        }
        // What was read from the backing folder is what the disk holds, so both versions start
        // equal.
        n.syncedData = n.data;
        n.syncedAttr = n.attr;
        Node& parent = nodes_[into];
        parent.entries[name] = ino;
        parent.syncedEntries[name] = ino;
        if (n.kind == Kind::Folder && !loadFolder(child, childRel, ino, numbers, why))
            return false;
    }
    return true;
}

// Empties the backing folder first and then writes the chosen version into it, so a failure after
// that leaves it partly filled.
bool PowerCutTree::save(bool synced, std::string* why) const
{
    if (!emptyFolder(backing_, why))
        return false;
    std::string numbers;
    if (!saveFolder(backing_, std::string(), kRoot, synced, &numbers, why))
        return false;
    const std::string list = backing_ + ".inodes";
    // The list is written beside its final name and renamed over it, so that a reader finds the
    // old list or the new one, not a half-written one.
    const std::string temporary = list + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !writeAll(fd, numbers) || ::close(fd) != 0 || ::rename(temporary.c_str(), list.c_str()) != 0) {
        *why = errnoText("cannot write " + list);
        return false;
    }
    // The root's mode comes last: one without write permission would keep the entries from being
    // created.
    const Node& root = nodes_.at(kRoot);
    ::chmod(backing_.c_str(), (synced ? root.syncedAttr : root.attr).mode);
    return true;
}

bool PowerCutTree::saveFolder(const std::string& path, const std::string& rel, Ino ino, bool synced,
                              std::string* numbers, std::string* why) const
{
    // Checked on entering a folder, before any of its entries is written.
    if (std::count(rel.begin(), rel.end(), '/') > kMaxDepth) {
        *why = "the tree is deeper than the simulator keeps";
        return false;
    }
    const Node& folder = nodes_.at(ino);
    // A synced entry may name a node already removed from the current tree; at() still finds it
    // because remove() leaves nodes in place.
    for (const auto& [name, childIno] : synced ? folder.syncedEntries : folder.entries) {
        const Node& n = nodes_.at(childIno);
        const std::string child = path + '/' + name;
        const std::string childRel = rel.empty() ? name : rel + '/' + name;
        *numbers += std::to_string(childIno) + '\t' + childRel + '\n';
        const Attributes& attr = synced ? n.syncedAttr : n.attr;
        const timespec times[2] = {attr.atime, attr.mtime};
        switch (n.kind) {
        case Kind::Folder:
            // Made with 0700 so that it can be filled whatever its own mode is. Mode and times
            // follow after its entries, since creating those would change its mtime again.
            if (::mkdir(child.c_str(), 0700) != 0) {
                *why = errnoText("cannot create " + child);
                return false;
            }
            if (!saveFolder(child, childRel, childIno, synced, numbers, why))
                return false;
            ::chmod(child.c_str(), attr.mode);
            ::utimensat(AT_FDCWD, child.c_str(), times, AT_SYMLINK_NOFOLLOW);
            break;
        case Kind::Symlink:
            // A symlink's target is written with its name, in one step.
            if (::symlink(n.data.c_str(), child.c_str()) != 0) {
                *why = errnoText("cannot create " + child);
                return false;
            }
            break;
        case Kind::File: {
            // O_EXCL holds because the folder was emptied before. The mode is set by fchmod(),
            // which the umask does not reduce, and the times after the data, since writing moves
            // the mtime.
            const int fd = ::open(child.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0 || !writeAll(fd, synced ? n.syncedData : n.data) || ::fchmod(fd, attr.mode) != 0
                || ::futimens(fd, times) != 0 || ::close(fd) != 0) {
                *why = errnoText("cannot write " + child);
                return false;
            }
            break;
        }
        }
    }
    return true;
}

// Leading, doubled and trailing slashes are skipped: "//a///b/" looks up "a" in the root, then "b"
// in that. "/" and an empty path give the root. A missing name and a path that goes on below a
// file or a symlink both give 0.
PowerCutTree::Ino PowerCutTree::resolve(const char* path) const
{
    if (path == nullptr)
        return 0;
    Ino at = kRoot;
    const char* p = path;
    while (*p != '\0') {
        while (*p == '/')
            ++p;
        if (*p == '\0')
            break;
        const char* end = std::strchr(p, '/');
        const std::string part = end != nullptr ? std::string(p, size_t(end - p)) : std::string(p);
        const Node* n = node(at);
        if (n == nullptr || n->kind != Kind::Folder)
            return 0;
        const auto it = n->entries.find(part);
        if (it == n->entries.end())
            return 0;
        at = it->second;
        p = end != nullptr ? end : p + part.size();
    }
    return at;
}

// `ino` must exist, as at() throws otherwise.
void PowerCutTree::stat(Ino ino, struct stat* st) const
{
    const Node& n = nodes_.at(ino);
    std::memset(st, 0, sizeof *st);
    st->st_ino = ino;
    switch (n.kind) {
    case Kind::Folder: {
        st->st_mode = S_IFDIR | n.attr.mode;
        // A folder counts 2, for its name and its ".", plus the ".." of each subfolder: with three
        // subfolders it reports 5.
        nlink_t sub = 0;
        for (const auto& e : n.entries)
            sub += nodes_.at(e.second).kind == Kind::Folder ? 1 : 0;
        st->st_nlink = 2 + sub;
        break;
    }
    case Kind::Symlink:
        st->st_mode = S_IFLNK | 0777;
        st->st_nlink = 1;
        break;
    case Kind::File:
        st->st_mode = S_IFREG | n.attr.mode;
        // Can be 0 for a file whose name was removed while its number is still in use.
        st->st_nlink = nlink_t(n.links > 0 ? n.links : 0);
        break;
    }
    st->st_size = off_t(n.data.size());
    st->st_blksize = 4096;
    // In units of 512 bytes, rounded up: 1 byte gives 1 block, 513 bytes give 2.
    st->st_blocks = blkcnt_t((n.data.size() + 511) / 512);
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    st->st_atim = n.attr.atime;
    st->st_mtim = n.attr.mtime;
    st->st_ctim = n.ctime;
}

// "/a/b" gives the leaf "b" and the number of "/a". "/" and a path ending in a slash have no leaf
// and give -EINVAL. A parent that is a symlink gives -ENOTDIR, as links are not followed.
int PowerCutTree::split(const char* path, Ino* parent, std::string* leaf) const
{
    const std::string p = path;
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos || slash + 1 >= p.size())
        return -EINVAL;
    *leaf = p.substr(slash + 1);
    *parent = slash == 0 ? kRoot : resolve(p.substr(0, slash).c_str());
    const Node* n = node(*parent);
    if (n == nullptr)
        return -ENOENT;
    return n->kind == Kind::Folder ? 0 : -ENOTDIR;
}

// Adds a node without a name; the caller enters it in a folder. syncedAttr is filled at once
// because the name can become durable before the node is synced: after a power cut such a file is
// there with its mode, but empty.
PowerCutTree::Ino PowerCutTree::make(Kind kind, mode_t mode)
{
    const Ino ino = next_++;
    Node& n = nodes_[ino];
    n.kind = kind;
    n.attr.mode = mode & 07777;
    n.attr.atime = n.attr.mtime = n.ctime = now();
    // A new node holds nothing on disk until it is synced.
    n.syncedAttr = n.attr;
    return ino;
}

void PowerCutTree::journal(NameChange change) { journal_.push_back(std::move(change)); }

int PowerCutTree::create(const char* path, Kind kind, mode_t mode, const std::string& target, Ino* made)
{
    Ino parent = 0;
    std::string leaf;
    if (const int err = split(path, &parent, &leaf))
        return err;
    Node& p = nodes_.at(parent);
    if (p.entries.count(leaf) != 0)
        return -EEXIST;
    const Ino ino = make(kind, mode);
    Node& n = nodes_.at(ino);
    n.links = 1;
    // A target counts as synced from the start, so the link is whole as soon as its name is
    // durable.
    if (kind == Kind::Symlink)
        n.data = n.syncedData = target;
    nodes_.at(parent).entries[leaf] = ino;
    nodes_.at(parent).attr.mtime = now();
    // Changes just the current tree until sync() is called on the parent.
    journal({{{parent, {leaf, ino}}}});
    if (made != nullptr)
        *made = ino;
    return 0;
}

int PowerCutTree::remove(const char* path, bool folder)
{
    Ino parent = 0;
    std::string leaf;
    if (const int err = split(path, &parent, &leaf))
        return err;
    Node& p = nodes_.at(parent);
    const auto it = p.entries.find(leaf);
    if (it == p.entries.end())
        return -ENOENT;
    Node& n = nodes_.at(it->second);
    if (folder && n.kind != Kind::Folder)
        return -ENOTDIR;
    if (!folder && n.kind == Kind::Folder)
        return -EISDIR;
    if (folder && !n.entries.empty())
        return -ENOTEMPTY;
    // Only the name goes. Until the parent is synced, its syncedEntries still lead to this node,
    // and a power cut brings it back.
    --n.links;
    p.entries.erase(it);
    p.attr.mtime = now();
    // The number 0 tells sync() to erase the name.
    journal({{{parent, {leaf, 0}}}});
    return 0;
}

int PowerCutTree::rename(const char* from, const char* to, unsigned int flags)
{
    constexpr unsigned int kNoReplace = 1, kExchange = 2; // RENAME_NOREPLACE, RENAME_EXCHANGE
    // Unknown flags are refused, and so are both known ones together (1 | 2 = 3).
    if ((flags & ~(kNoReplace | kExchange)) != 0 || flags == (kNoReplace | kExchange))
        return -EINVAL;
    Ino fromParent = 0, toParent = 0;
    std::string fromLeaf, toLeaf;
    if (const int err = split(from, &fromParent, &fromLeaf))
        return err;
    if (const int err = split(to, &toParent, &toLeaf))
        return err;
    // Text copies for the prefix test below. The added slash makes it match whole names: "/a" to
    // "/a/b" is refused because the first three characters are "/a/", while "/a" to "/ab" passes.
    const std::string f = from, t = to;
    if (f == t)
        return 0;
    const Ino src = resolve(from);
    if (src == 0)
        return -ENOENT;
    const Ino dst = resolve(to);
    // Not into itself.
    if ((t.compare(0, f.size() + 1, f + '/') == 0) || ((flags & kExchange) && f.compare(0, t.size() + 1, t + '/') == 0))
        return -EINVAL;
    // Both refer to the same node when the two names are in one folder.
    Node& fp = nodes_.at(fromParent);
    Node& tp = nodes_.at(toParent);
    if (flags & kExchange) {
        if (dst == 0)
            return -ENOENT;
        fp.entries[fromLeaf] = dst;
        nodes_.at(toParent).entries[toLeaf] = src;
        // Both names go into one change, so syncing either folder swaps both and a power cut
        // cannot leave half an exchange. Link counts stay, as each node still has one name.
        journal({{{fromParent, {fromLeaf, dst}}, {toParent, {toLeaf, src}}}});
        return 0;
    }
    if (dst != 0) {
        if (flags & kNoReplace)
            return -EEXIST;
        Node& s = nodes_.at(src);
        Node& d = nodes_.at(dst);
        if (s.kind == Kind::Folder && d.kind != Kind::Folder)
            return -ENOTDIR;
        if (s.kind != Kind::Folder && d.kind == Kind::Folder)
            return -EISDIR;
        if (d.kind == Kind::Folder && !d.entries.empty())
            return -ENOTEMPTY;
        // The replaced node loses its name, but stays for the synced tree.
        --d.links;
    }
    fp.entries.erase(fromLeaf);
    tp.entries[toLeaf] = src;
    fp.attr.mtime = tp.attr.mtime = now();
    // One change with two entries: syncing either folder removes the old name and sets the new one
    // together, so the node is not left in both folders or in neither by this rename.
    journal({{{fromParent, {fromLeaf, 0}}, {toParent, {toLeaf, src}}}});
    return 0;
}

// An unknown number is ignored. Syncing a file does not make its name durable: a new file whose
// folder was not synced is missing after a power cut.
void PowerCutTree::sync(Ino ino)
{
    Node* n = node(ino);
    if (n == nullptr)
        return;
    if (n->kind == Kind::File)
        n->syncedData = n->data;
    n->syncedAttr = n->attr;
    if (n->kind != Kind::Folder)
        return;
    // Changes that do not touch this folder wait here in their old order and become the new
    // journal_.
    std::vector<NameChange> rest;
    for (NameChange& change : journal_) {
        bool touches = false;
        for (const auto& set : change.sets)
            touches = touches || set.first == ino;
        if (!touches) {
            rest.push_back(std::move(change));
            continue;
        }
        // Applies the change to each folder it names, not just to `ino`. After a rename from
        // folder 5 to folder 6, syncing 5 also sets the name in 6.
        for (const auto& [folder, entry] : change.sets) {
            Node& f = nodes_.at(folder);
            if (entry.second == 0)
                f.syncedEntries.erase(entry.first);
            else
                f.syncedEntries[entry.first] = entry.second;
        }
    }
    journal_ = std::move(rest);
}

} // namespace powercut
