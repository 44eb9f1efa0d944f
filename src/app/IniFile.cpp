#include "app/IniFile.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---- Parsing ------------------------------------------------------------------------------------

// CR counts as a blank so that a stray CR (a CR LF file cut before its last LF) is ignored like one.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// First byte of a code page 932 double-byte character.
bool isLeadByte(uchar c)
{
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

uchar foldAscii(uchar c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<uchar>(c - 'a' + 'A') : c;
}

QByteArrayView trimmed(QByteArrayView v)
{
    qsizetype b = 0;
    qsizetype e = v.size();
    while (b < e && isBlank(v[b]))
        ++b;
    while (e > b && isBlank(v[e - 1]))
        --e;
    return v.sliced(b, e - b);
}

// Letter case is ignored for ASCII letters only; the trail byte of a double-byte character can be an
// ASCII letter and must not be folded, or two different characters would compare equal.
bool namesEqual(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        const auto x = static_cast<uchar>(a[i]);
        const auto y = static_cast<uchar>(b[i]);
        if (isLeadByte(x)) {
            if (x != y)
                return false;
            if (i + 1 < a.size()) {
                ++i;
                if (a[i] != b[i])
                    return false;
            }
            continue;
        }
        if (foldAscii(x) != foldAscii(y))
            return false;
    }
    return true;
}

struct Line
{
    enum Kind
    {
        Other, // blank, comment, or text that is neither a section nor an entry
        Section,
        Entry,
    };
    qsizetype begin = 0;
    qsizetype bodyEnd = 0; // end of the text, before the line end
    qsizetype end = 0;     // after the line end
    Kind kind = Other;
    QByteArrayView name;      // section name or key
    qsizetype valueBegin = 0; // Entry: first byte after "=" and the blanks that follow it
    bool hasLineEnd() const { return end > bodyEnd; }
};

Line classify(QByteArrayView content, qsizetype begin, qsizetype bodyEnd, qsizetype end)
{
    Line line;
    line.begin = begin;
    line.bodyEnd = bodyEnd;
    line.end = end;
    const QByteArrayView body = content.sliced(begin, bodyEnd - begin);
    const QByteArrayView text = trimmed(body);
    if (text.isEmpty() || text[0] == ';' || text[0] == '#')
        return line;
    if (text[0] == '[') {
        const QByteArrayView inner = text.sliced(1);
        const qsizetype close = inner.indexOf(']');
        line.kind = Line::Section;
        line.name = trimmed(close < 0 ? inner : inner.first(close));
        return line;
    }
    const qsizetype eq = body.indexOf('=');
    if (eq < 0)
        return line;
    const QByteArrayView key = trimmed(body.first(eq));
    if (key.isEmpty())
        return line;
    qsizetype v = eq + 1;
    while (v < body.size() && isBlank(body[v]))
        ++v;
    line.kind = Line::Entry;
    line.name = key;
    line.valueBegin = begin + v;
    return line;
}

QList<Line> splitLines(QByteArrayView content)
{
    QList<Line> lines;
    // An editor's UTF-8 byte-order mark is not part of the first line; it stays in front of it.
    qsizetype pos = IniFile::hasUtf8Bom(content) ? IniFile::kUtf8Bom.size() : 0;
    while (pos < content.size()) {
        const qsizetype lf = content.indexOf('\n', pos);
        qsizetype bodyEnd = lf < 0 ? content.size() : lf;
        const qsizetype end = lf < 0 ? content.size() : lf + 1;
        if (lf >= 0 && bodyEnd > pos && content[bodyEnd - 1] == '\r')
            --bodyEnd;
        lines.append(classify(content, pos, bodyEnd, end));
        pos = end;
    }
    return lines;
}

QByteArrayView valueOf(QByteArrayView content, const Line& line)
{
    QByteArrayView v = trimmed(content.sliced(line.valueBegin, line.bodyEnd - line.valueBegin));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.sliced(1, v.size() - 2);
    return v;
}

// Quotes a value whose outer blanks or outer quotes a reader would otherwise strip.
QByteArray encodeValue(const QByteArray& value)
{
    if (value.isEmpty())
        return value;
    const bool quote = isBlank(value.front()) || isBlank(value.back()) ||
                       (value.size() >= 2 && value.front() == '"' && value.back() == '"');
    return quote ? '"' + value + '"' : value;
}

QByteArray lineEndOf(QByteArrayView content)
{
    const qsizetype lf = content.indexOf('\n');
    if (lf > 0 && content[lf - 1] == '\r')
        return QByteArrayLiteral("\r\n");
    return QByteArrayLiteral("\n");
}

bool hasLineBreak(QByteArrayView v)
{
    return v.contains('\n') || v.contains('\r');
}

bool validName(QByteArrayView name)
{
    return !name.isEmpty() && !hasLineBreak(name) && !isBlank(name.front()) && !isBlank(name.back());
}

bool validKey(QByteArrayView key)
{
    return validName(key) && !key.contains('=') && key.front() != '[' && key.front() != ';' &&
           key.front() != '#';
}

// One write; the caller has checked the names and the value.
QByteArray applyOne(QByteArrayView content, QByteArrayView section, const QByteArray& key,
                    const QByteArray& value)
{
    const QList<Line> lines = splitLines(content);
    qsizetype firstHeader = -1; // the section's first occurrence
    qsizetype insertAfter = -1; // its last entry, or its header
    qsizetype currentHeader = -1;
    bool inSection = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        if (line.kind == Line::Section) {
            inSection = namesEqual(line.name, section);
            currentHeader = i;
            if (inSection && firstHeader < 0) {
                firstHeader = i;
                insertAfter = i;
            }
            continue;
        }
        if (!inSection || line.kind != Line::Entry)
            continue;
        if (namesEqual(line.name, key)) {
            // Everything before the value (indent, the key as spelled, blanks) and the line end stay.
            QByteArray out;
            out.reserve(content.size() + value.size() + 2);
            out.append(content.first(line.valueBegin));
            out.append(encodeValue(value));
            out.append(content.sliced(line.bodyEnd));
            return out;
        }
        if (currentHeader == firstHeader)
            insertAfter = i;
    }

    const QByteArray eol = lineEndOf(content);
    const QByteArray entry = key + '=' + encodeValue(value);
    QByteArray out;
    out.reserve(content.size() + entry.size() + section.size() + 8);
    if (insertAfter >= 0) {
        const Line& at = lines[insertAfter];
        out.append(content.first(at.end));
        if (at.hasLineEnd()) {
            out.append(entry);
            out.append(eol);
        } else {
            // The last line of a file without a final line end: the file stays without one.
            out.append(eol);
            out.append(entry);
        }
        out.append(content.sliced(at.end));
        return out;
    }
    out.append(content);
    const qsizetype bom = IniFile::hasUtf8Bom(content) ? IniFile::kUtf8Bom.size() : 0;
    if (content.size() > bom && content.back() != '\n')
        out.append(eol);
    out.append('[');
    out.append(section);
    out.append(']');
    out.append(eol);
    out.append(entry);
    out.append(eol);
    return out;
}

} // namespace

namespace IniFile {

bool hasUtf8Bom(QByteArrayView content)
{
    return content.startsWith(kUtf8Bom);
}

std::optional<QByteArray> readValue(QByteArrayView content, QByteArrayView section, QByteArrayView key)
{
    const QList<Line> lines = splitLines(content);
    bool inSection = false;
    for (const Line& line : lines) {
        if (line.kind == Line::Section)
            inSection = namesEqual(line.name, section);
        else if (inSection && line.kind == Line::Entry && namesEqual(line.name, key))
            return valueOf(content, line).toByteArray();
    }
    return std::nullopt;
}

std::optional<QByteArray> applyWrites(QByteArrayView content, QByteArrayView section, const Writes& writes)
{
    if (!validName(section) || section.contains(']'))
        return std::nullopt;
    for (const auto& [key, value] : writes) {
        if (!validKey(key) || hasLineBreak(value))
            return std::nullopt;
    }
    QByteArray out = content.toByteArray();
    for (const auto& [key, value] : writes)
        out = applyOne(out, section, key, value);
    return out;
}

} // namespace IniFile

namespace {

// ---- Files --------------------------------------------------------------------------------------

QString errorText(const char* what, const QByteArray& file, int error)
{
    return QStringLiteral("%1 %2: %3")
        .arg(QLatin1String(what), QFile::decodeName(file), QString::fromLocal8Bit(std::strerror(error)));
}

class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    // Closes now and reports the error: a delayed write error may only show up here.
    int close()
    {
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }

private:
    int m_fd;
};

QByteArray dirOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    if (slash == 0)
        return QByteArrayLiteral("/");
    return path.left(slash);
}

QByteArray baseOf(const QByteArray& path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

// The file a chain of symbolic links ends at (which need not exist yet), so that a save replaces the
// file and keeps the link.
bool resolveLinks(QByteArray path, QByteArray* out, QString* reason)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st
        {
        };
        if (::lstat(path.constData(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *out = path;
            return true;
        }
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(path.constData(), buf, sizeof buf);
        if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
            *reason = errorText("cannot follow", path, n < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        QByteArray target(buf, n);
        path = target.startsWith('/') ? target : dirOf(path) + '/' + target;
    }
    *reason = errorText("cannot follow", path, ELOOP);
    return false;
}

IniFile::LoadResult loadNative(const QByteArray& path, QByteArray* content, struct stat* st, QString* reason)
{
    // O_NONBLOCK so that a FIFO put in the file's place cannot hang the program at open.
    Fd fd(::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return IniFile::LoadResult::Missing;
        *reason = errorText("cannot open", path, errno);
        return IniFile::LoadResult::Failed;
    }
    if (::fstat(fd.get(), st) != 0) {
        *reason = errorText("cannot examine", path, errno);
        return IniFile::LoadResult::Failed;
    }
    if (!S_ISREG(st->st_mode)) {
        *reason = QStringLiteral("%1 is not a regular file").arg(QFile::decodeName(path));
        return IniFile::LoadResult::Failed;
    }
    if (st->st_size > IniFile::kMaxFileBytes) {
        *reason = QStringLiteral("%1 is larger than %2 bytes")
                      .arg(QFile::decodeName(path))
                      .arg(IniFile::kMaxFileBytes);
        return IniFile::LoadResult::Failed;
    }
    // The size can change under us: stop one byte beyond the bound to notice.
    QByteArray data;
    data.reserve(static_cast<qsizetype>(st->st_size) + 1);
    char buf[65536];
    while (data.size() <= IniFile::kMaxFileBytes) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *reason = errorText("cannot read", path, errno);
            return IniFile::LoadResult::Failed;
        }
        if (n == 0)
            break;
        data.append(buf, n);
    }
    if (data.size() > IniFile::kMaxFileBytes) {
        *reason = QStringLiteral("%1 is larger than %2 bytes")
                      .arg(QFile::decodeName(path))
                      .arg(IniFile::kMaxFileBytes);
        return IniFile::LoadResult::Failed;
    }
    *content = data;
    return IniFile::LoadResult::Loaded;
}

bool writeAllAt(int fd, const QByteArray& data, off_t offset, int* error)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(fd, data.constData() + done, static_cast<size_t>(data.size() - done),
                                   offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = n < 0 ? errno : EIO;
            return false;
        }
        done += n;
    }
    return true;
}

void syncDir(const QByteArray& dir)
{
    // Makes the rename itself durable. The new contents are already in place when this fails, so a
    // failure here is not reported as a failed save.
    Fd fd(::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0)
        ::fsync(fd.get());
}

enum class Replace
{
    Done,
    Failed,
    NotPossible, // the folder refuses the temporary file or the rename, or the owner cannot be kept
};

bool notPossibleHere(int error)
{
    // EBUSY: the file is a mount point of its own (a bind-mounted file cannot be renamed over).
    return error == EACCES || error == EPERM || error == EROFS || error == EBUSY;
}

Replace replaceViaTemp(const QByteArray& target, const QByteArray& content, const struct stat* old,
                       QString* reason)
{
    const QByteArray dir = dirOf(target);
    QByteArray tmpl = dir + "/." + baseOf(target) + ".XXXXXX";
    Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC)); // mode 0600
    if (fd.get() < 0) {
        const int error = errno;
        *reason = errorText("cannot create a file in", dir, error);
        return notPossibleHere(error) ? Replace::NotPossible : Replace::Failed;
    }
    struct Unlinker
    {
        const QByteArray& path;
        bool armed = true;
        ~Unlinker()
        {
            if (armed)
                ::unlink(path.constData());
        }
    } unlinker{tmpl};

    struct stat mine
    {
    };
    if (::fstat(fd.get(), &mine) != 0) {
        *reason = errorText("cannot examine", tmpl, errno);
        return Replace::Failed;
    }
    if (old) {
        if ((mine.st_uid != old->st_uid || mine.st_gid != old->st_gid) &&
            ::fchown(fd.get(), old->st_uid, old->st_gid) != 0) {
            // Only the file's owner and root can give it away; rewriting in place keeps it instead.
            *reason = errorText("cannot keep the owner of", target, errno);
            return Replace::NotPossible;
        }
        if (::fchmod(fd.get(), old->st_mode & 07777) != 0) {
            *reason = errorText("cannot keep the mode of", target, errno);
            return Replace::Failed;
        }
    } else if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
        *reason = errorText("cannot set the mode of", tmpl, errno);
        return Replace::Failed;
    }
    int error = 0;
    if (!writeAllAt(fd.get(), content, 0, &error)) {
        *reason = errorText("cannot write", tmpl, error);
        return Replace::Failed;
    }
    if (::fsync(fd.get()) != 0 || fd.close() != 0) {
        *reason = errorText("cannot write", tmpl, errno);
        return Replace::Failed;
    }
    if (::rename(tmpl.constData(), target.constData()) != 0) {
        error = errno;
        *reason = errorText("cannot replace", target, error);
        return notPossibleHere(error) ? Replace::NotPossible : Replace::Failed;
    }
    unlinker.armed = false;
    syncDir(dir);
    return Replace::Done;
}

// The file cannot be replaced in one step here, so each step must leave a file that reads as the old or
// the new one, whenever the program is stopped: a longer file gets its room reserved first without
// changing its size (a full disk or a file size limit fails before any byte changes) and is then written
// in one go; a shorter one is written out to the old length with line ends behind it (blank lines,
// which read as nothing) and only then cut to its own length.
bool rewriteInPlace(const QByteArray& target, const QByteArray& content, const struct stat& old,
                    QString* reason)
{
    Fd fd(::open(target.constData(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        *reason = errorText("cannot open", target, errno);
        return false;
    }
    QByteArray data = content;
    if (content.size() > old.st_size) {
        struct rlimit limit
        {
        };
        if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
            static_cast<rlim_t>(content.size()) > limit.rlim_cur) {
            *reason = errorText("cannot write", target, EFBIG);
            return false;
        }
        if (::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(content.size())) != 0 &&
            errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
            *reason = errorText("cannot write", target, errno);
            return false;
        }
    } else if (content.size() < old.st_size) {
        data.append(QByteArray(static_cast<qsizetype>(old.st_size) - content.size(), '\n'));
    }
    int error = 0;
    if (!writeAllAt(fd.get(), data, 0, &error)) {
        *reason = errorText("cannot write", target, error);
        return false;
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0 || ::fsync(fd.get()) != 0 ||
        fd.close() != 0) {
        *reason = errorText("cannot write", target, errno);
        return false;
    }
    return true;
}

bool store(const QByteArray& target, const QByteArray& content, const struct stat* old, QString* reason)
{
    // A file that is not writable stays as it is, even in a writable folder.
    if (old && ::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0) {
        *reason = errorText("cannot write", target, errno);
        return false;
    }
    const QByteArray dir = dirOf(target);
    if (::faccessat(AT_FDCWD, dir.constData(), W_OK | X_OK, AT_EACCESS) == 0) {
        switch (replaceViaTemp(target, content, old, reason)) {
        case Replace::Done:
            return true;
        case Replace::Failed:
            return false;
        case Replace::NotPossible:
            break;
        }
    } else if (!old) {
        *reason = errorText("cannot create a file in", dir, errno);
        return false;
    }
    if (!old)
        return false; // *reason says why the folder refused
    return rewriteInPlace(target, content, *old, reason);
}

} // namespace

namespace IniFile {

LoadResult load(const QString& path, QByteArray* content, QString* reason)
{
    struct stat st
    {
    };
    QString why;
    const LoadResult r = loadNative(QFile::encodeName(path), content, &st, &why);
    if (r != LoadResult::Loaded)
        content->clear();
    if (reason)
        *reason = why;
    return r;
}

bool update(const QString& path, QByteArrayView section, const Writes& writes, QString* reason,
            const QByteArray* seed)
{
    QString why;
    auto fail = [&] {
        if (reason)
            *reason = why;
        return false;
    };
    QByteArray target;
    if (!resolveLinks(QFile::encodeName(path), &target, &why))
        return fail();
    QByteArray old;
    struct stat st
    {
    };
    const LoadResult loaded = loadNative(target, &old, &st, &why);
    if (loaded == LoadResult::Failed)
        return fail(); // its other lines could not be kept
    if (loaded == LoadResult::Missing && seed)
        old = *seed;
    const std::optional<QByteArray> next = applyWrites(old, section, writes);
    if (!next) {
        why = QStringLiteral("a name or value does not fit on one line");
        return fail();
    }
    if (next->size() > kMaxFileBytes) {
        why =
            QStringLiteral("%1 would grow beyond %2 bytes").arg(QFile::decodeName(target)).arg(kMaxFileBytes);
        return fail(); // it could not be read back
    }
    const bool exists = loaded == LoadResult::Loaded;
    if (exists && *next == old)
        return true; // nothing to change
    if (!store(target, *next, exists ? &st : nullptr, &why))
        return fail();
    return true;
}

} // namespace IniFile
