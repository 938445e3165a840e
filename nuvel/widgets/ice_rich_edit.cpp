#include "nuvel/widgets/ice_rich_edit.h"

#include <sys/stat.h>

#include <QAbstractTextDocumentLayout>
#include <QGuiApplication>
#include <QImageReader>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <algorithm>
#include <tuple>

#include "nuvel/widgets/chat_markup.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace {

// The scan's UTF-16 as it stands: a plain copy (a leading byte-order mark is a character of
// the line like any other, where the token positions count it).
QString FromU16(const std::u16string& s) {
  return QString(reinterpret_cast<const QChar*>(s.data()), static_cast<qsizetype>(s.size()));
}

constexpr int kLinkProperty = QTextFormat::UserProperty + 2;
constexpr int kSavedColorProperty = QTextFormat::UserProperty + 3;
constexpr int kSourceProperty = QTextFormat::UserProperty + 4;  // a picture's file name
constexpr int kLineState = 1;                                   // block state of a line the box added
// A picture value names a small file; anything larger is refused before decoding.
constexpr qint64 kMaxMarkupPictureBytes = 1 << 20;
// Drawn pictures remembered between full repaints.
constexpr size_t kMaxDrawnPictures = 4096;
constexpr uint64_t kPictureRecheckMs = 1000;
constexpr size_t kSeparateRepaints = 8;

// The path as it is on disk (names matched without regard to case), or empty when there is
// no regular file there of at most `maxBytes`.
QString ExistingFile(const QString& path, qint64 maxBytes = -1) {
  if (path.isEmpty()) return {};
  std::string resolved;
  bool exists = false;
  if (!plat::ResolveNativeCase(path.toStdString(), resolved, &exists) || !exists) return {};
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};  // native path
  if (maxBytes >= 0 && st.st_size > maxBytes) return {};
  return QString::fromStdString(resolved);
}

QString FileNamePart(const QString& name) {
  qsizetype cut = std::max(name.lastIndexOf(u'/'), name.lastIndexOf(u'\\'));
  return name.mid(cut + 1);
}

QTextCharFormat CharFormatAt(const QTextDocument* doc, int pos) {
  QTextBlock block = doc->findBlock(pos);
  for (auto it = block.begin(); !it.atEnd(); ++it) {
    QTextFragment f = it.fragment();
    if (f.contains(pos)) return f.charFormat();
  }
  return block.charFormat();
}

// Each run of one format within start..end, collected before anything changes.
struct FormatRun {
  int start, end;
  QTextCharFormat format;
};
std::vector<FormatRun> RunsIn(const QTextDocument* doc, int start, int end) {
  std::vector<FormatRun> runs;
  for (QTextBlock b = doc->findBlock(start); b.isValid() && b.position() < end; b = b.next())
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      QTextFragment f = it.fragment();
      int s = std::max(f.position(), start), e = std::min(f.position() + f.length(), end);
      if (s < e) runs.push_back({s, e, f.charFormat()});
    }
  return runs;
}

// A text's format as a link shows it; its own colour is kept for when the link goes.
QTextCharFormat LinkFormat(QTextCharFormat f) {
  f.setProperty(kLinkProperty, true);
  if (f.hasProperty(QTextFormat::ForegroundBrush)) f.setProperty(kSavedColorProperty, f.foreground());
  f.setAnchor(true);
  f.setAnchorHref(QStringLiteral("#"));
  f.setFontUnderline(true);
  f.setForeground(QColor(0, 0, 255));
  return f;
}

// Characters QTextCursor::insertText turns into paragraph breaks (CR LF into one), with the
// two that mark frames.
bool HasBreak(const std::u16string& text) {
  return std::any_of(text.begin(), text.end(), [](char16_t c) {
    return c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator || c == u'\xfdd0' || c == u'\xfdd1';
  });
}

}  // namespace

// ---- links ----

void TLinkList::Add(TLinkA link) {
  std::lock_guard<std::mutex> lock(lock_);
  maxEnd_ = std::max(maxEnd_, link.EndPos);
  links_.push_back(std::move(link));
}

int TLinkList::Find(int32_t start, int32_t end, bool adopt, TLinkA* out) {
  std::lock_guard<std::mutex> lock(lock_);
  int found = -1;
  for (size_t i = 0; i < links_.size() && found < 0; ++i)
    if (links_[i].StartPos == start && links_[i].EndPos == end) found = static_cast<int>(i);
  for (size_t i = 0; i < links_.size() && found < 0; ++i)
    if (links_[i].StartPos <= start && start <= links_[i].EndPos) {
      found = static_cast<int>(i);
      if (adopt) {
        links_[i].StartPos = start;
        links_[i].EndPos = end;
      }
    }
  if (found >= 0 && out) *out = links_[found];
  return found;
}

void TLinkList::RemoveAt(int index) {
  std::lock_guard<std::mutex> lock(lock_);
  if (index >= 0 && index < static_cast<int>(links_.size())) links_.erase(links_.begin() + index);
}

std::vector<TLinkA> TLinkList::Snapshot() const {
  std::lock_guard<std::mutex> lock(lock_);
  return links_;
}

size_t TLinkList::Count() const {
  std::lock_guard<std::mutex> lock(lock_);
  return links_.size();
}

void TLinkList::FollowChange(int32_t position, int32_t removed, int32_t added) {
  std::lock_guard<std::mutex> lock(lock_);
  // Lines are added at the end, after every link: nothing to walk.
  if (position >= maxEnd_) return;
  int32_t delta = added - removed;
  maxEnd_ = INT32_MIN;
  std::erase_if(links_, [&](TLinkA& l) {
    if (l.StartPos >= position + removed) {
      l.StartPos += delta;
      l.EndPos += delta;
    } else if (l.EndPos > position) {
      // The change touches the link's text: a format change or an equal-length rewrite (as
      // when the link itself was written) keeps it; an insertion inside it widens it; a
      // removal takes it away.
      if (removed == 0)
        l.EndPos += added;
      else if (removed != added)
        return true;
    }
    maxEnd_ = std::max(maxEnd_, l.EndPos);
    return false;
  });
}

// ---- the box ----

TICERichEdit::TICERichEdit(QWidget* parent) : QTextEdit(parent) {
  handler_ = new TPictureObjectHandler(pictures_, drawn_, this);
  document()->documentLayout()->registerHandler(TPictureObjectHandler::kObjectType, handler_);
  connect(document(), &QTextDocument::contentsChange, this, [this](int position, int removed, int added) {
    if (followLinks_) Links.FollowChange(position, removed, added);
  });
  FileSearchPath = QString::fromStdString(plat::OsPath(plat::GetProgramDir()));
  setAcceptRichText(false);
}

TICERichEdit::~TICERichEdit() = default;

void TICERichEdit::SetAllowToEnd(bool on) {
  if (on == allowToEnd_) return;
  allowToEnd_ = on;
  ensureCursorVisible();
}

void TICERichEdit::SetTransparent(bool on) {
  if (on == transparent_) return;
  transparent_ = on;
  viewport()->setAutoFillBackground(!on);
  QPalette p = palette();
  p.setBrush(QPalette::Base, on ? QBrush(Qt::transparent) : QGuiApplication::palette().base());
  setPalette(p);
}

int32_t TICERichEdit::NextLinkID() {
  int32_t id = nextLinkId_;
  nextLinkId_ = static_cast<int32_t>(static_cast<uint32_t>(nextLinkId_) + 1);
  return id;
}

bool TICERichEdit::IsAllDigits(const QString& text) { return ::IsAllDigits(text.toStdU16String()); }

int TICERichEdit::GetTextLength() const { return document()->characterCount() - 1; }

void TICERichEdit::SelectRange(int start, int length) {
  int len = GetTextLength();
  int s = std::clamp(start, 0, len);
  int e = static_cast<int>(std::clamp<int64_t>(int64_t{start} + length, 0, len));
  QTextCursor c(document());
  c.setPosition(s);
  c.setPosition(e, QTextCursor::KeepAnchor);
  setTextCursor(c);
  if (allowToEnd_) ensureCursorVisible();
}

int TICERichEdit::ScrollToEnd() {
  int len = GetTextLength();
  SelectRange(len, 0);
  return len;
}

QString TICERichEdit::GetTextRange(int start, int end) const {
  int len = GetTextLength();
  int s = std::clamp(start, 0, len), e = std::clamp(end, 0, len);
  if (e <= s) return {};
  QTextCursor c(document());
  c.setPosition(s);
  c.setPosition(e, QTextCursor::KeepAnchor);
  QString text = c.selectedText();
  text.replace(QChar::ParagraphSeparator, u'\n');
  return text;
}

QString TICERichEdit::ResolveFileName(const QString& name) const {
  if (!ExistingFile(name).isEmpty()) return name;
  QString path = FileSearchPath;
  if (!path.endsWith(u'/') && !path.endsWith(u'\\')) path += u'/';
  return path + FileNamePart(name);
}

QString TICERichEdit::MarkupPicturePath(const QString& value) const {
  QString bare = FileNamePart(value);
  if (bare.isEmpty() || bare == "." || bare == "..") return {};
  QString path = FileSearchPath;
  if (!path.isEmpty() && !path.endsWith(u'/') && !path.endsWith(u'\\')) path += u'/';
  return ExistingFile(path + bare, kMaxMarkupPictureBytes);
}

void TICERichEdit::ReportError(const QString& text) {
  if (OnError) OnError(this, text);
}

int TICERichEdit::AddLine(const QString& text, const QTextCharFormat& format) {
  QTextCursor mark(document());
  mark.setPosition(AppendLine(text, format));
  TrimHistory();
  return mark.position();
}

int TICERichEdit::AddLines(std::initializer_list<std::pair<QString, QTextCharFormat>> lines) {
  QTextCursor mark(document());
  mark.beginEditBlock();
  bool first = true;
  for (const auto& [text, format] : lines) {
    int at = AppendLine(text, format);
    if (first) mark.setPosition(at);
    first = false;
  }
  mark.endEditBlock();
  TrimHistory();
  return mark.position();
}

int TICERichEdit::AppendLine(const QString& text, const QTextCharFormat& format) {
  QTextCursor c(document());
  StartLine(c);
  int base = c.position();
  c.insertText(text, format);
  return base;
}

void TICERichEdit::StartLine(QTextCursor& c) {
  // Nobody undoes in a read-only box, and the undo history would keep every line that
  // trimming removed.
  if (isReadOnly() && document()->isUndoRedoEnabled()) document()->setUndoRedoEnabled(false);
  c.setPosition(document()->characterCount() - 1);
  // An empty document takes the first line in its only paragraph; a box whose only line is
  // empty still gets a new one.
  if (!(document()->isEmpty() && document()->firstBlock().userState() != kLineState)) c.insertBlock();
  c.block().setUserState(kLineState);
}

void TICERichEdit::SetHistoryLimit(int lines, int chars) {
  historyLines_ = std::max(lines, 0);
  historyChars_ = std::max(chars, 0);
  TrimHistory();
}

void TICERichEdit::TrimHistory() {
  QTextDocument* d = document();
  int blocks = d->blockCount(), chars = d->characterCount();
  auto over = [&] {
    return (historyLines_ && blocks > historyLines_) || (historyChars_ && chars > historyChars_);
  };
  if (!over()) return;
  QTextBlock keep = d->firstBlock();
  while (keep.isValid() && keep != d->lastBlock() && over()) {
    chars -= keep.length();
    --blocks;
    keep = keep.next();
  }
  QTextCursor c(d);
  c.setPosition(0);
  c.setPosition(keep.position(), QTextCursor::KeepAnchor);
  c.removeSelectedText();
}

int TICERichEdit::AddMarkupText(const QString& text, int size, const QColor& color) {
  TMarkupScan scan = ScanMarkup(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size())));
  // Copies: a handler of OnError may add lines of other kinds.
  const LineFormats formats = LineFormatsFor(size, color);
  // One edit of the document for the whole line. Its positions are final as computed (each
  // picture actually inserted moves the tokens after it by one), so the links are not made to
  // follow the changes this line makes to itself; trimming comes after. The edit is held by a
  // cursor at the start, which a line added at the end does not move, and the cursor that
  // writes is gone before the edit ends: the end of the edit reports no cursor of ours moved.
  QTextCursor block(document());
  block.beginEditBlock();
  followLinks_ = false;
  // The usual line: each token after the one before it, each link's text as the line holds
  // it and within one paragraph, and no CR LF (the document makes it one character).
  bool inOrder = scan.line.find(u'\r') == std::u16string::npos;
  size_t end = 0;
  for (const auto& t : scan.tokens) {
    if (!inOrder) break;
    inOrder =
        t.lineIndex >= end && t.lineIndex <= scan.line.size() &&
        (t.picture || (!HasBreak(t.text) && scan.line.compare(t.lineIndex, t.text.size(), t.text) == 0));
    end = t.lineIndex + (t.picture ? 0 : t.text.size());
  }
  if (inOrder) {
    QTextCursor writer(document());
    AppendMarkupLine(writer, scan, formats.text, formats.link);
  } else {
    InsertMarkupTokens(scan, formats.text);
  }
  block.endEditBlock();
  followLinks_ = true;
  TrimHistory();
  if (textCursor().hasSelection()) {
    QTextCursor last(document());
    last.movePosition(QTextCursor::End);
    setTextCursor(last);
  }
  return static_cast<int>(scan.tokens.size());
}

const TICERichEdit::LineFormats& TICERichEdit::LineFormatsFor(int size, const QColor& color) {
  for (const auto& f : lineFormats_)
    if (f.size == size && f.color == color) return f;
  // Boxes take one or two kinds of line; a caller that varies them endlessly starts over.
  if (lineFormats_.size() >= 16) lineFormats_.clear();
  QTextCharFormat format;
  if (size > 0) format.setFontPointSize(size);
  format.setForeground(color);
  return lineFormats_.emplace_back(LineFormats{size, color, format, LinkFormat(format)});
}

// What InsertMarkupTokens gives for a line in order, with one cursor and formats made
// beforehand: the line without its linked texts in one piece, then each picture and each
// linked text put in where it stands.
void TICERichEdit::AppendMarkupLine(QTextCursor& c, const TMarkupScan& scan, const QTextCharFormat& format,
                                    const QTextCharFormat& linkFormat) {
  static const QString kPictureCharacter(QChar::ObjectReplacementCharacter);
  // The line goes in without the linked texts, each of which then goes in with its link's
  // format where it stood: one insertion per link instead of a format change over the line.
  // Every token is put back in order, so each lands where the whole line would hold it.
  QString line;
  line.reserve(static_cast<qsizetype>(scan.line.size()));
  size_t from = 0;
  for (const auto& t : scan.tokens) {
    if (t.picture) continue;
    line.append(reinterpret_cast<const QChar*>(scan.line.data() + from),
                static_cast<qsizetype>(t.lineIndex - from));
    from = t.lineIndex + t.text.size();
  }
  line.append(reinterpret_cast<const QChar*>(scan.line.data() + from),
              static_cast<qsizetype>(scan.line.size() - from));
  StartLine(c);
  const int base = c.position();
  c.insertText(line, format);
  int inserted = 0;
  for (const auto& t : scan.tokens) {
    int pos = base + static_cast<int>(t.lineIndex) + inserted;
    QString value = FromU16(t.value);
    if (t.picture) {
      bool missing = false;
      if (auto picture = TokenPicture(value, &missing)) {
        c.setPosition(pos);
        c.insertText(kPictureCharacter, *picture);
        ++inserted;
      }
      if (missing) ReportError(QStringLiteral("未找到图片文件“%1”").arg(value));
      continue;
    }
    QString linkText = FromU16(t.text);
    c.setPosition(pos);
    c.insertText(linkText, linkFormat);
    AddLinkRecord(t.id ? *t.id : NextLinkID(), linkText, value, pos, pos + static_cast<int>(linkText.size()));
  }
}

void TICERichEdit::InsertMarkupTokens(const TMarkupScan& scan, const QTextCharFormat& format) {
  int base = AppendLine(FromU16(scan.line), format);
  int inserted = 0;
  for (const auto& t : scan.tokens) {
    int pos = base + static_cast<int>(t.lineIndex) + inserted;
    QString value = FromU16(t.value);
    if (t.picture) {
      bool missing = false;
      if (auto picture = TokenPicture(value, &missing)) {
        QTextCursor c(document());
        c.setPosition(std::clamp(pos, 0, GetTextLength()));
        c.insertText(QString(QChar::ObjectReplacementCharacter), *picture);
        ++inserted;
      }
      if (missing) ReportError(QStringLiteral("未找到图片文件“%1”").arg(value));
    } else {
      QString linkText = FromU16(t.text);
      WriteLink(pos, static_cast<int>(linkText.size()), linkText, value, t.id ? *t.id : NextLinkID());
    }
  }
}

std::optional<QTextCharFormat> TICERichEdit::TokenPicture(const QString& value, bool* missing) {
  if (auto picture = MarkupPictureFormat(value)) return picture;
  if (!OnError) return std::nullopt;
  *missing = true;
  return MarkupPictureFormat(QStringLiteral("sendingBmp.gif"));
}

std::optional<QTextCharFormat> TICERichEdit::MarkupPictureFormat(const QString& value) {
  NamedPicture* named = MarkupPictureEntry(value);
  if (!named) return std::nullopt;
  if (!named->format) {
    QTextCharFormat format;
    format.setObjectType(TPictureObjectHandler::kObjectType);
    format.setProperty(kSourceProperty, FileNamePart(value));
    format.setProperty(TPictureObjectHandler::kKeyProperty,
                       pictures_.Add(named->frames, plat::GetTickCount64()));
    named->format = format;
  }
  return named->format;
}

void TICERichEdit::InsertLink(int start, int length, const QString& text, const QString& value, int32_t id,
                              const void* data, size_t dataSize) {
  SelectRange(start, length);
  int from = WriteLink(start, length, text, value, id, data, dataSize);
  SelectRange(from, static_cast<int>(text.size()));
}

int TICERichEdit::WriteLink(int start, int length, const QString& text, const QString& value, int32_t id,
                            const void* data, size_t dataSize) {
  int len = GetTextLength();
  int from = std::clamp(start, 0, len);
  int to = static_cast<int>(std::clamp<int64_t>(int64_t{start} + length, 0, len));
  if (to < from) std::swap(from, to);
  QTextCursor c(document());
  c.setPosition(from);
  c.setPosition(to, QTextCursor::KeepAnchor);
  QTextCharFormat format = CharFormatAt(document(), from);
  if (format.objectType() != 0) format = QTextCharFormat();
  c.insertText(text, format);
  int end = from + static_cast<int>(text.size());
  StyleLink(from, end);
  AddLinkRecord(id, text, value, from, end, data, dataSize);
  return from;
}

void TICERichEdit::SetLinkStyle(int start, int length) {
  SelectRange(start, length);
  QTextCursor sel = textCursor();
  StyleLink(sel.selectionStart(), sel.selectionEnd());
}

void TICERichEdit::StyleLink(int start, int end) {
  for (const auto& run : RunsIn(document(), start, end)) {
    if (run.format.objectType() != 0 || run.format.boolProperty(kLinkProperty)) continue;
    QTextCursor c(document());
    c.setPosition(run.start);
    c.setPosition(run.end, QTextCursor::KeepAnchor);
    c.setCharFormat(LinkFormat(run.format));
  }
}

void TICERichEdit::RemoveLink(int start, int end) {
  SelectRange(start, end - start);
  QTextCursor sel = textCursor();
  for (const auto& run : RunsIn(document(), sel.selectionStart(), sel.selectionEnd())) {
    if (!run.format.boolProperty(kLinkProperty)) continue;
    QTextCharFormat f = run.format;
    f.clearProperty(kLinkProperty);
    f.setAnchor(false);
    f.clearProperty(QTextFormat::AnchorHref);
    f.setFontUnderline(false);
    if (f.hasProperty(kSavedColorProperty))
      f.setForeground(qvariant_cast<QBrush>(f.property(kSavedColorProperty)));
    else
      f.clearForeground();
    f.clearProperty(kSavedColorProperty);
    QTextCursor c(document());
    c.setPosition(run.start);
    c.setPosition(run.end, QTextCursor::KeepAnchor);
    c.setCharFormat(f);
  }
  SelectRange(start, 0);
  Links.RemoveAt(Links.Find(start, end, false, nullptr));
}

void TICERichEdit::AddLinkRecord(int32_t id, const QString& text, const QString& value, int start, int end,
                                 const void* data, size_t dataSize) {
  TLinkA link;
  link.LinkID = id;
  link.LinkText = text;
  link.LinkValue = value;
  link.StartPos = start;
  link.EndPos = end;
  if (data) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    link.Data = std::make_shared<const std::vector<uint8_t>>(bytes, bytes + dataSize);
  }
  Links.Add(std::move(link));
}

std::optional<TLinkA> TICERichEdit::FindLink(int start, int end) {
  TLinkA link;
  if (Links.Find(start, end, true, &link) < 0) return std::nullopt;
  return link;
}

int TICERichEdit::FindLinkIndex(int start, int end) { return Links.Find(start, end, false, nullptr); }

bool TICERichEdit::InsertPictureObject(const QString& file) { return InsertObject(file, false); }

bool TICERichEdit::InsertPictureObjectAt(int position, const QString& file) {
  SelectRange(position, 0);
  return InsertPictureObject(file);
}

bool TICERichEdit::InsertFileObject(const QString& file) { return InsertObject(file, true); }

bool TICERichEdit::InsertFileObjectAt(int position, const QString& file) {
  SelectRange(position, 0);
  return InsertFileObject(file);
}

bool TICERichEdit::InsertObject(const QString& file, bool stillFile) {
  QString path = ExistingFile(file);
  if (path.isEmpty()) path = ExistingFile(ResolveFileName(file));
  QString error;
  if (path.isEmpty() || !EmbedPicture(-1, path, stillFile, &error)) {
    ReportError(QStringLiteral("未找到图片文件“%1”。").arg(file));
    return false;
  }
  return true;
}

std::shared_ptr<const TPictureFrames> TICERichEdit::LoadFrames(const QString& path, bool stillFile,
                                                               QString* error) {
  if (!stillFile) {
    CPictureObject picture;
    if (!picture.Load(path.toStdString())) {
      if (error) *error = QString::fromStdString(picture.Error());
      return nullptr;
    }
    return picture.Frames();
  }
  QImageReader reader(path);  // native path
  QSize size = reader.size();
  if (!size.isValid() || size.width() > kMaxPictureSide || size.height() > kMaxPictureSide) {
    if (error) *error = QStringLiteral("picture refused");
    return nullptr;
  }
  QImage image = reader.read().convertToFormat(QImage::Format_RGBA8888);
  if (image.isNull()) {
    if (error) *error = reader.errorString();
    return nullptr;
  }
  auto still = std::make_shared<TPictureFrames>();
  still->width = image.width();
  still->height = image.height();
  still->frames.resize(1);
  for (int y = 0; y < image.height(); ++y) {
    const uchar* row = image.constScanLine(y);
    still->frames[0].rgba.insert(still->frames[0].rgba.end(), row, row + image.width() * 4);
  }
  return still;
}

std::shared_ptr<const TPictureFrames> TICERichEdit::MarkupPicture(const QString& value) {
  NamedPicture* named = MarkupPictureEntry(value);
  return named ? named->frames : nullptr;
}

TICERichEdit::NamedPicture* TICERichEdit::MarkupPictureEntry(const QString& value) {
  QString name = FileNamePart(value);
  // Lines name the same few emoticons again and again: what was decoded for a name holds
  // while the file looks the same, and a file looked at within the last second is not
  // looked at again. Only names of pictures are kept, so a name found needs no check.
  struct stat st {};
  uint64_t now = plat::GetTickCount64();
  auto it = named_.find(name);
  if (it != named_.end() && it->folder == FileSearchPath) {
    if (now - it->checkedAt < kPictureRecheckMs) return &*it;
    if (::stat(it->path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == it->size &&  // native path
        st.st_mtim.tv_sec == it->mtime.tv_sec && st.st_mtim.tv_nsec == it->mtime.tv_nsec) {
      it->checkedAt = now;
      return &*it;
    }
  }
  if (it != named_.end()) named_.erase(it);
  qsizetype dot = name.lastIndexOf(u'.');
  QString ext = dot < 0 ? QString() : name.mid(dot + 1).toLower();
  if (ext != "gif" && ext != "jpg" && ext != "bmp") return nullptr;
  QString path = MarkupPicturePath(value);
  if (path.isEmpty() || ::stat(path.toStdString().c_str(), &st) != 0) return nullptr;  // native path
  auto frames = LoadFrames(path, ext == "bmp", nullptr);
  if (!frames) return nullptr;
  return &*named_.insert(name, {FileSearchPath, path.toStdString(), st.st_size, st.st_mtim, now,
                                std::move(frames), std::nullopt});
}

bool TICERichEdit::EmbedPicture(int position, const QString& path, bool stillFile, QString* error) {
  auto frames = LoadFrames(path, stillFile, error);
  if (!frames) return false;
  EmbedFrames(position, frames, path);
  return true;
}

void TICERichEdit::EmbedFrames(int position, const std::shared_ptr<const TPictureFrames>& frames,
                               const QString& source) {
  QTextCharFormat format;
  format.setObjectType(TPictureObjectHandler::kObjectType);
  format.setProperty(kSourceProperty, FileNamePart(source));
  format.setProperty(TPictureObjectHandler::kKeyProperty, pictures_.Add(frames, plat::GetTickCount64()));
  QTextCursor c = textCursor();
  if (position >= 0) {
    c = QTextCursor(document());
    c.setPosition(std::clamp(position, 0, GetTextLength()));
  }
  c.insertText(QString(QChar::ObjectReplacementCharacter), format);
}

bool TICERichEdit::LinkRunAt(int position, int* start, int* end) const {
  if (position < 0 || position >= GetTextLength()) return false;
  if (!CharFormatAt(document(), position).boolProperty(kLinkProperty)) return false;
  QTextBlock block = document()->findBlock(position);
  int s = position, e = position + 1;
  int blockEnd = block.position() + block.length() - 1;
  while (s > block.position() && CharFormatAt(document(), s - 1).boolProperty(kLinkProperty)) --s;
  while (e < blockEnd && CharFormatAt(document(), e).boolProperty(kLinkProperty)) ++e;
  *start = s;
  *end = e;
  return true;
}

void TICERichEdit::mouseReleaseEvent(QMouseEvent* event) {
  QTextEdit::mouseReleaseEvent(event);
  if (!OnLinkClick || (event->button() != Qt::LeftButton && event->button() != Qt::RightButton)) return;
  QPointF at = event->position() + QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value());
  int position = document()->documentLayout()->hitTest(at, Qt::ExactHit);
  int start = 0, end = 0;
  if (!LinkRunAt(position, &start, &end)) return;
  TLinkA link;
  bool found = Links.Find(start, end, true, &link) >= 0;
  bool deleteLink = false;
  QPointer<TICERichEdit> self(this);
  QString text = GetTextRange(start, end);
  if (found)
    OnLinkClick(this, start, link.LinkID, text, link.LinkValue, link.Data.get(), deleteLink);
  else
    OnLinkClick(this, start, 0, text, QString(), nullptr, deleteLink);
  if (self && deleteLink) RemoveLink(start, end);
}

void TICERichEdit::insertFromMimeData(const QMimeData* source) {
  if (source && source->hasText()) insertPlainText(source->text());
}

QVariant TICERichEdit::loadResource(int, const QUrl&) { return {}; }

void TICERichEdit::paintEvent(QPaintEvent* event) {
  if (event->rect().contains(viewport()->rect()) || drawn_.size() > kMaxDrawnPictures) drawn_.clear();
  QTextEdit::paintEvent(event);
  if (!drawn_.empty()) TPictureAnimator::Instance().Watch(this, this);
}

uint64_t TICERichEdit::Animate(uint64_t now) {
  if (!isVisible() || drawn_.empty()) {
    drawn_.clear();
    return UINT64_MAX;
  }
  // Repaints of partial areas add entries for pictures already known: keep the latest.
  std::stable_sort(drawn_.begin(), drawn_.end(), [](const TDrawnPicture& a, const TDrawnPicture& b) {
    return std::make_tuple(a.key, a.rect.top(), a.rect.left()) <
           std::make_tuple(b.key, b.rect.top(), b.rect.left());
  });
  std::vector<TDrawnPicture> kept;
  std::vector<QRect> changed;
  QRect view = viewport()->rect();
  QPoint scroll(horizontalScrollBar()->value(), verticalScrollBar()->value());
  uint64_t due = UINT64_MAX;
  for (size_t i = 0; i < drawn_.size(); ++i) {
    if (i + 1 < drawn_.size() && drawn_[i + 1].key == drawn_[i].key && drawn_[i + 1].rect == drawn_[i].rect)
      continue;
    TDrawnPicture d = drawn_[i];
    QRect onScreen = d.rect.toAlignedRect().translated(-scroll);
    const auto* p = pictures_.Find(d.key);
    if (!p || !onScreen.intersects(view)) continue;  // scrolled away: back once drawn again
    const TPictureFrames& frames = *p->images->frames;
    uint64_t elapsed = now - std::min(now, p->startTick);
    size_t frame = frames.FrameAt(elapsed);
    if (frame != d.frame) {
      changed.push_back(onScreen);
      d.frame = frame;
    }
    uint64_t next = frames.NextChangeAfter(elapsed);
    if (next != UINT64_MAX) {
      due = std::min(due, p->startTick + next);
      kept.push_back(d);
    }
  }
  drawn_.swap(kept);
  // Emoticons of one line change together: many small areas are repainted as the one that
  // holds them (a region of many rectangles costs more to build than the paint it saves).
  if (changed.size() > kSeparateRepaints) {
    QRect all;
    for (const QRect& r : changed) all |= r;
    viewport()->update(all);
  } else {
    for (const QRect& r : changed) viewport()->update(r);
  }
  return due;
}

QString TICERichEdit::TextWithPictureTokens() const {
  QString out;
  for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
    if (b != document()->begin()) out += QStringLiteral("\r\n");
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment f = it.fragment();
      const QTextCharFormat format = f.charFormat();
      if (format.objectType() != TPictureObjectHandler::kObjectType) {
        out += f.text();
        continue;
      }
      // One object character per picture in the fragment.
      const QString token = QStringLiteral("<I@%1>").arg(format.stringProperty(kSourceProperty));
      for (int i = 0; i < f.length(); ++i) out += token;
    }
  }
  return out;
}
