#pragma once
// The chat boxes: a text edit that takes lines with inline markup and shows each token as
// a picture (emoticons, notice icons) or as a link whose clicks it reports.
//
// Positions are the document's: a line break or a picture counts one character. Texts from
// peers stay plain: lines are inserted as text, pasted rich text arrives as plain text, and
// the document loads no resource a text names; a link's value is only handed to the click
// handler, never opened.
#include <sys/stat.h>

#include <QColor>
#include <QHash>
#include <QTextCharFormat>
#include <QTextEdit>
#include <climits>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "nuvel/widgets/chat_markup.h"
#include "nuvel/widgets/chat_pictures.h"

class TICERichEdit;

// One link shown in a box.
struct TLinkA {
  int32_t LinkID = 0;
  QString LinkText;
  QString LinkValue;
  int32_t StartPos = 0;
  int32_t EndPos = 0;  // StartPos + length of LinkText
  // A private copy of the caller's data block; null when none was given.
  std::shared_ptr<const std::vector<uint8_t>> Data;
};

// The links of a box; every find, add and removal holds its lock for the walk.
class TLinkList {
 public:
  void Add(TLinkA link);
  // The first link whose range is exactly start..end, or else whose range holds start;
  // -1 when none. With `adopt`, a link found by the second test takes start..end.
  int Find(int32_t start, int32_t end, bool adopt, TLinkA* out);
  void RemoveAt(int index);
  std::vector<TLinkA> Snapshot() const;
  size_t Count() const;
  // Follows an edit of the document: links after it move, links whose text it removed go.
  void FollowChange(int32_t position, int32_t removed, int32_t added);

 private:
  mutable std::mutex lock_;
  std::vector<TLinkA> links_;
  int32_t maxEnd_ = INT32_MIN;  // no link ends after this (none may end there any more)
};

class TICERichEdit : public QTextEdit, private TAnimatedView {
 public:
  using TOnLinkClick =
      std::function<void(TICERichEdit* sender, int position, int linkId, const QString& text,
                         const QString& value, const std::vector<uint8_t>* data, bool& deleteLink)>;
  using TOnError = std::function<void(TICERichEdit* sender, const QString& error)>;

  explicit TICERichEdit(QWidget* parent = nullptr);
  ~TICERichEdit() override;

  TOnLinkClick OnLinkClick;
  // Without a handler, missing pictures are skipped silently and get no placeholder.
  TOnError OnError;
  TLinkList Links;

  // The folder of pictures named without a usable path (native, UTF-8).
  QString FileSearchPath;
  bool AllowToEnd() const { return allowToEnd_; }
  void SetAllowToEnd(bool on);
  bool Transparent() const { return transparent_; }
  void SetTransparent(bool on);

  // Appends AText's plain form as a new line in that size (points) and colour and turns its
  // tokens into pictures and links; returns the number of tokens.
  int AddMarkupText(const QString& text, int size, const QColor& color);
  // Appends a line as it stands (no markup); returns the position where it starts.
  int AddLine(const QString& text, const QTextCharFormat& format);
  // Appends lines as they stand in one edit of the document (laid out once, as a message of a
  // header and a text); returns the position where the first starts.
  int AddLines(std::initializer_list<std::pair<QString, QTextCharFormat>> lines);
  // Keeps only the newest lines: at most `lines` paragraphs and `chars` characters
  // (0: no limit). Applied after every added line.
  void SetHistoryLimit(int lines, int chars);

  void SelectRange(int start, int length);
  int GetTextLength() const;
  int ScrollToEnd();
  void InsertLink(int start, int length, const QString& text, const QString& value, int32_t id,
                  const void* data = nullptr, size_t dataSize = 0);
  void SetLinkStyle(int start, int length);
  void RemoveLink(int start, int end);
  void AddLinkRecord(int32_t id, const QString& text, const QString& value, int start, int end,
                     const void* data = nullptr, size_t dataSize = 0);
  std::optional<TLinkA> FindLink(int start, int end);
  int FindLinkIndex(int start, int end);
  QString GetTextRange(int start, int end) const;
  // The box's text with its lines joined by CR LF and each picture written as the token that
  // names its file ("<I@1.gif>").
  QString TextWithPictureTokens() const;
  // GIF or JPEG pictures through the picture object; .bmp and other still files as files.
  bool InsertPictureObject(const QString& file);
  bool InsertPictureObjectAt(int position, const QString& file);
  bool InsertFileObject(const QString& file);
  bool InsertFileObjectAt(int position, const QString& file);
  QString ResolveFileName(const QString& name) const;
  static bool IsAllDigits(const QString& text);
  int32_t NextLinkID();

  // Pasted or dropped data arrives as its plain text.
  void insertFromMimeData(const QMimeData* source) override;
  // Documents of the box load nothing a text names.
  QVariant loadResource(int type, const QUrl& name) override;

  // Pictures drawn so far (tests of what repaints).
  uint64_t PicturesDrawn() const { return handler_->drawCount(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  uint64_t Animate(uint64_t now) override;
  // Embeds a decoded picture at the cursor; false with *error when it cannot be shown.
  bool EmbedPicture(int position, const QString& path, bool stillFile, QString* error);
  // A file at the caret: the picture object's kind, or a still picture; errors to OnError.
  bool InsertObject(const QString& file, bool stillFile);
  std::shared_ptr<const TPictureFrames> LoadFrames(const QString& path, bool stillFile, QString* error);
  void EmbedFrames(int position, const std::shared_ptr<const TPictureFrames>& frames, const QString& source);
  // The picture a markup value names (a .gif, .jpg or .bmp in FileSearchPath), or null.
  std::shared_ptr<const TPictureFrames> MarkupPicture(const QString& value);
  // The character format of a markup picture (its frames keyed in this box's table), made
  // once per name; null when there is no picture of that name.
  std::optional<QTextCharFormat> MarkupPictureFormat(const QString& value);
  // A markup line's tokens over the inserted line: with one cursor and formats made once when
  // each token lies after the one before it (the usual line); else token by token.
  void AppendMarkupLine(QTextCursor& c, const TMarkupScan& scan, const QTextCharFormat& format,
                        const QTextCharFormat& linkFormat);
  void InsertMarkupTokens(const TMarkupScan& scan, const QTextCharFormat& format);
  // A picture token's picture, the placeholder in its place (*missing set: the caller reports
  // it once inserted), or none.
  std::optional<QTextCharFormat> TokenPicture(const QString& value, bool* missing);
  // A markup value as a file in FileSearchPath: its bare name, a regular file of at most
  // 1 MiB; empty when there is none.
  QString MarkupPicturePath(const QString& value) const;
  void ReportError(const QString& text);
  // InsertLink and SetLinkStyle without moving the caret: returns where the link starts.
  int WriteLink(int start, int length, const QString& text, const QString& value, int32_t id,
                const void* data = nullptr, size_t dataSize = 0);
  void StyleLink(int start, int end);
  void TrimHistory();
  // Adds a line at the end; returns where it starts.
  int AppendLine(const QString& text, const QTextCharFormat& format);
  // Moves the cursor to the start of a new, empty line at the end.
  void StartLine(QTextCursor& c);
  // Range of linked characters around `position`; false when it is not in a link.
  bool LinkRunAt(int position, int* start, int* end) const;

  TPictureTable pictures_;
  // Pictures of markup values by name, with the file's identity when they were decoded.
  struct NamedPicture {
    QString folder;
    std::string path;
    int64_t size;
    timespec mtime;
    uint64_t checkedAt;  // platform tick of the last look at the file
    std::shared_ptr<const TPictureFrames> frames;
    std::optional<QTextCharFormat> format;  // made when first embedded
  };
  QHash<QString, NamedPicture> named_;
  // The entry of a markup value's picture, looked at again or made; null when there is none.
  NamedPicture* MarkupPictureEntry(const QString& value);
  std::vector<TDrawnPicture> drawn_;
  // Markup lines come in a few sizes and colours: their text and link formats, made once.
  struct LineFormats {
    int size;
    QColor color;
    QTextCharFormat text, link;
  };
  std::vector<LineFormats> lineFormats_;
  const LineFormats& LineFormatsFor(int size, const QColor& color);
  TPictureObjectHandler* handler_;
  int32_t nextLinkId_ = 1000;
  bool allowToEnd_ = true;
  bool transparent_ = false;
  bool followLinks_ = true;
  int historyLines_ = 0;
  int historyChars_ = 0;
};
