#include "perchlight/tray_ui.h"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <functional>

#include "nuvel/widgets/qt_tray_icon.h"
#include "platform/codepage.h"

namespace perchlight {
namespace {

constexpr int kOnlineIcon = 0, kOfflineIcon = 1;

QString FromGbk(const std::string& gbk) { return QString::fromStdString(plat::GbkToUtf8Lossy(gbk)); }

QIcon PictureIcon(ItemPicture p) {
  QColor colour;
  switch (p) {
    case ItemPicture::Bitmap134:
      colour = QColor(0x2e, 0x9b, 0x3a);  // receiving
      break;
    case ItemPicture::Bitmap135:
      colour = QColor(0x9a, 0x9a, 0x9a);  // waiting
      break;
    case ItemPicture::Bitmap137:
      colour = QColor(0xd8, 0x8a, 0x1d);  // looking for peers
      break;
    default:
      return QIcon();
  }
  QPixmap pm(12, 12);
  pm.fill(Qt::transparent);
  QPainter painter(&pm);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(colour);
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(1, 1, 10, 10);
  return QIcon(pm);
}

}  // namespace

struct TrayUi::Impl {
  plat::HWND window;
  std::unique_ptr<ThTrayIcon> icon;
  std::unique_ptr<QMenu> menu;
  std::function<TrayMenu()> build;

  void Fill(QMenu* into, const std::vector<MenuNode>& nodes) {
    for (const MenuNode& n : nodes) {
      switch (n.kind) {
        case MenuNode::Separator:
          into->addSeparator();
          break;
        case MenuNode::Submenu:
          Fill(into->addMenu(FromGbk(n.text)), n.children);
          break;
        case MenuNode::Item: {
          QAction* a = into->addAction(FromGbk(n.text));
          if (n.checked || n.picture == ItemPicture::Check) {
            a->setCheckable(true);
            a->setChecked(true);
          } else if (n.picture != ItemPicture::None) {
            a->setIcon(PictureIcon(n.picture));
          }
          uint16_t id = n.id;
          plat::HWND w = window;
          QObject::connect(a, &QAction::triggered, [w, id] { plat::PostMessage(w, kWmCommand, id, 0); });
          break;
        }
      }
    }
  }
  void Rebuild() {
    menu->clear();
    if (build) Fill(menu.get(), build().nodes);
  }
};

TrayUi::TrayUi(plat::HWND window) : impl_(std::make_unique<Impl>()) {
  impl_->window = window;
  QIcon online(":/perchlight/online.png"), offline(":/perchlight/offline.png");
  impl_->icon = std::make_unique<ThTrayIcon>(nullptr, QStringLiteral("Kindler"), online);
  impl_->icon->SetIcons({online, offline});
  impl_->icon->Logic().RestoreDBClick = false;
  impl_->icon->Logic().OnMouseUp = [window](TCustomhTrayIcon::MouseButton button, int, int) {
    if (button == TCustomhTrayIcon::mbMiddle) return;
    plat::PostMessage(window, kTrayCallbackMessageId, 0, button == TCustomhTrayIcon::mbLeft ? 514 : 517);
  };
  impl_->icon->Logic().SetHint(QStringLiteral("Nuvel视频加速客户端").toStdU16String());
  impl_->icon->Logic().SetIconIndex(kOnlineIcon);
  impl_->menu = std::make_unique<QMenu>();
  QObject::connect(impl_->menu.get(), &QMenu::aboutToShow, [this] { impl_->Rebuild(); });
}

TrayUi::~TrayUi() {
  impl_->menu.reset();
  impl_->icon.reset();
}

bool TrayUi::AddIcon() { return impl_->icon->Logic().SetVisible(true) && impl_->icon->Logic().Visible(); }
bool TrayUi::IconShown() const { return impl_->icon->Logic().Visible(); }
void TrayUi::RemoveIcon() { impl_->icon->Logic().SetVisible(false); }

void TrayUi::SetOnline(bool online) {
  impl_->icon->Logic().SetIconIndex(online ? kOnlineIcon : kOfflineIcon);
}

void TrayUi::ShowBalloon(const std::string& text, const std::string& title, BalloonIcon kind) {
  TCustomhTrayIcon& logic = impl_->icon->Logic();
  logic.SetBalloonHint(FromGbk(text.substr(0, CutWholeCharacters(text, 254))).toStdU16String());
  logic.SetBalloonTitle(FromGbk(title.substr(0, CutWholeCharacters(title, 62))).toStdU16String());
  logic.SetBalloonFlags(kind == BalloonWarning ? bfWarning : bfInfo);
  logic.SetBalloonTimeout(2000);
  logic.ShowBalloonHint();
}

void TrayUi::PopupMenu(std::function<TrayMenu()> build) {
  impl_->build = std::move(build);
  if (!impl_->menu->isVisible()) impl_->menu->popup(QCursor::pos());
}

void TrayUi::CloseMenu() { impl_->menu->close(); }

}  // namespace perchlight
