/*
 * Builds a table of credit blocks once per process and lays it out as cards in a scrolling grid,
 * three to a row. Each block is a heading with lines; a line that has an address becomes a
 * clickable label, the others plain text. The page neither opens addresses nor removes itself:
 * link clicks go to the workspace and closing goes to the callback, both given at construction.
 * The blocks are read only while the page is being built, so later painting and clicks do not need
 * them.
 */
#include "credits_page.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "launcher_model.h"
#include "style.h"

namespace Launcher::Ui {
namespace {

// The addresses are placeholders the build sets (see launcher/CMakeLists.txt);
// the names are neutral stand-ins for the people and companies credited.
const QString kPortAuthor = QStringLiteral("PC Port Author");
const QString kFirstStudio = QStringLiteral("Original Studio");
const QString kPublisherFull = QStringLiteral("Publisher Company Ltd.");
const QString kPublisherShort = QStringLiteral("Publisher Company");
const QString kSecondStudio = QStringLiteral("Second Studio Ltd.");
const QString kSecondStudioShort = QStringLiteral("Second Studio");
const QString kModelProject = QStringLiteral("Sister Launcher");
const QString kModelGame = QStringLiteral("Another Game");
const QString kModelPeople =
    QStringLiteral("First Contributor, Second Contributor, Third Contributor");

CreditEntry Line(const QString& text) {
    return CreditEntry{QUuid::createUuid(), text, std::nullopt};
}

// The address is what makes card() turn the text into a link; entries from Line() have none and
// stay plain.
CreditEntry Link(const QString& text, const char* url) {
    return CreditEntry{QUuid::createUuid(), text, QString::fromUtf8(url)};
}

// The libraries the launcher and the engine link, each with its licence,
// as their licences ask. Keep in step with the packages the build finds
// (find_package and pkg_check_modules in the CMake files), the header-only
// libraries the sources include and the font the engine carries. Libraries
// only the tests link are not here.
struct Library {
    const char* name;
    const char* licence;
};
constexpr Library kLauncherLibraries[] = {
    {"Qt 6 (Core, Gui, Widgets, Network, Concurrent, Svg)", "LGPL 3.0"},
    {"libzip", "BSD 3-Clause"},
    {"OpenSSL 3", "Apache 2.0"},
};
constexpr Library kEngineLibraries[] = {
    {"SDL2", "zlib"},
    {"FFmpeg (libavformat, libavcodec, libswscale, libswresample, libavutil)",
     "LGPL 2.1 or later; GPL 2 or later as Debian builds it"},
    {"Vulkan headers and loader", "Apache 2.0"},
    {"Mesa lavapipe", "MIT"},
    {"{fmt}", "MIT"},
    {"Zydis and Zycore", "MIT"},
    {"xxHash", "BSD 2-Clause"},
    {"Boost", "Boost Software License 1.0"},
    {"robin-map", "MIT"},
    {"Xbyak", "BSD 3-Clause"},
    {"stb (stb_image_write, stb_truetype)", "MIT or public domain"},
    {"JSON for Modern C++ (nlohmann/json)", "MIT"},
    {"Dear ImGui", "MIT"},
    {"DejaVu Sans font", "Bitstream Vera Fonts licence; DejaVu changes public domain"},
    {"SPIRV-Tools", "Apache 2.0"},
    {"SPIR-V Headers", "MIT"},
    {"Xlib (libX11)", "MIT"},
};

// The array length is deduced from the argument, so one function serves both tables and a new
// entry needs no count changed. The entry "libzip" with "BSD 3-Clause" becomes the line "libzip ·
// BSD 3-Clause".
template <std::size_t N>
QList<CreditEntry> LibraryLines(const Library (&libraries)[N]) {
    QList<CreditEntry> lines;
    for (const Library& library : libraries) {
        lines.append(Line(QString::fromUtf8(library.name) + QStringLiteral(" \u00b7 ") +
                          QString::fromUtf8(library.licence)));
    }
    return lines;
}

// The order here is the order on the page, left to right and then down. Each call creates new ids,
// so the result has to be stored if the ids are to stay the same.
QList<CreditBlock> BuildBlocks(const QString& appVersion) {
    // The link below shows the host of this address and opens the full address from the same
    // macro, so text and target stay in step. An address without a scheme has an empty host, which
    // would leave the link without text.
    const QString driverDocs = QString::fromUtf8(TVRC_LINK_DRIVER_DOCS);
    return {
        {QUuid::createUuid(), QStringLiteral("Tobin Varrow Collection"),
         {Line(QStringLiteral("The Salt Crown")), Line(QStringLiteral("The Glass Pass")),
          Line(QStringLiteral("The Ash Veil"))}},
        {QUuid::createUuid(), QStringLiteral("The games"),
         {Line(kFirstStudio), Line(kPublisherFull), Line(kSecondStudio),
          Line(QStringLiteral("Not affiliated with ") + kPublisherShort + QStringLiteral(", ") +
               kFirstStudio + QStringLiteral(" or ") + kSecondStudioShort)}},
        {QUuid::createUuid(), QStringLiteral("PC port"),
         {Link(kPortAuthor, TVRC_LINK_PC_PORT), Line(QStringLiteral("GPLv2"))}},
        {QUuid::createUuid(), QStringLiteral("KosmicKrisp"),
         {Line(QStringLiteral("Mesa Vulkan on Metal")), Line(QStringLiteral("MIT")),
          Link(QUrl(driverDocs).host(), TVRC_LINK_DRIVER_DOCS)}},
        {QUuid::createUuid(), kModelProject + QStringLiteral(" macOS launcher"),
         {Line(kModelGame + QStringLiteral(" Mac launcher")),
          Link(kModelProject, TVRC_LINK_MODEL_LAUNCHER), Line(QStringLiteral("GPLv2")),
          Line(QStringLiteral("Apple Silicon, KosmicKrisp and packaging work used as the Mac "
                              "launcher model")),
          Line(kModelPeople)}},
        {QUuid::createUuid(), QStringLiteral("This launcher"),
         {Line(QStringLiteral("Version ") + appVersion),
          Link(QStringLiteral("OrchardWorks"), TVRC_LINK_CHANNEL),
          Link(QStringLiteral("Source on GitHub"), TVRC_LINK_SOURCE)}},
        {QUuid::createUuid(), QStringLiteral("Launcher libraries"), LibraryLines(kLauncherLibraries)},
        {QUuid::createUuid(), QStringLiteral("Engine libraries"), LibraryLines(kEngineLibraries)},
    };
}

} // namespace

const QList<CreditBlock>& CreditBlocks(const LauncherModel& model) {
    // Later calls ignore their model and return the same list with the same ids. The reference
    // stays valid until static objects are destroyed at exit.
    static const QList<CreditBlock> blocks = BuildBlocks(model.appVersion());
    return blocks;
}

QString CreditsSubtitle() {
    return QStringLiteral("A Mac Port of TVRC (based on ") + kPortAuthor +
           QStringLiteral("'s PC Port). The games are not included.");
}

// Each row is a half-open range. For 8 cards with 3 per row the result is {0, 3}, {3, 6}, {6, 8},
// where qMin cuts the last end from 9 to 8. A count of 0 gives no rows. perRow must be positive,
// since start advances by it.
QList<GridRow> GridRows(qsizetype count, qsizetype perRow) {
    QList<GridRow> rows;
    for (qsizetype start = 0; start < count; start += perRow) {
        rows.append({start, qMin(start + perRow, count)});
    }
    return rows;
}

// onClose must be callable, as an empty function throws when the button calls it; workspace may be
// null.
CreditsPage::CreditsPage(const QList<CreditBlock>& blocks, std::shared_ptr<Workspace> workspace,
                         std::function<void()> onClose, QWidget* parent)
    : QWidget(parent), workspace_(std::move(workspace)), onClose_(std::move(onClose)),
      close_(new QPushButton(QStringLiteral("Close"))) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // With the bar permanently present, the width left for the cards does not depend on the page's
    // height, so wrapped lines do not reflow when scrolling becomes necessary.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);

    // Has no parent yet; setWidget() below hands it, with everything in its layouts, to the scroll
    // area.
    auto* page = new QWidget;
    page->setAutoFillBackground(false);
    auto* stack = new QVBoxLayout(page);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(14);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = new ToneLabel(QStringLiteral("Credits & Licenses"), TextStyle::Title2, Tone::Primary);
    title->setFont(SystemFont(17, QFont::DemiBold));
    titles->addWidget(title);
    auto* subtitle = new ToneLabel(CreditsSubtitle(), TextStyle::Body, Tone::Secondary);
    subtitle->setWordWrap(true);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    header->addWidget(close_, 0, Qt::AlignTop);
    stack->addLayout(header);

    // The Escape key is the page's cancel shortcut; it works while the page
    // is shown, whatever has the focus.
    close_->setShortcut(QKeySequence(Qt::Key_Escape));
    // Clicking the button does not move the keyboard focus, and Tab skips it.
    close_->setFocusPolicy(Qt::NoFocus);
    connect(close_, &QPushButton::clicked, this, [this] { onClose_(); });

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    const QList<GridRow> rows = GridRows(blocks.size(), 3);
    for (qsizetype r = 0; r < rows.size(); ++r) {
        for (qsizetype i = rows[r].start; i < rows[r].end; ++i) {
            // The column is the offset from the row's start: card 7, in the range {6, 8}, goes to
            // row 2, column 1. The 3 cards per row must match the column loop below.
            grid->addWidget(card(blocks[i]), int(r), int(i - rows[r].start));
        }
    }
    for (int column = 0; column < 3; ++column) {
        grid->setColumnStretch(column, 1);
    }
    stack->addLayout(grid);

    auto* hint = new ToneLabel(QStringLiteral("Esc closes"), TextStyle::Caption, Tone::Tertiary);
    hint->setAlignment(Qt::AlignHCenter);
    stack->addWidget(hint);
    stack->addStretch();
    scroll->setWidget(page);
    setAutoFillBackground(false);
}

QWidget* CreditsPage::card(const CreditBlock& block) {
    auto* frame = new RoundedPanel({8, 0.05, 0.08});
    // The ids serve as object names here and on the labels below, so a card or a line can be
    // looked up by its id.
    frame->setObjectName(block.id.toString());
    frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(3);
    auto* heading = new ToneLabel(block.heading, TextStyle::Headline, Tone::Primary);
    heading->setWordWrap(true);
    heading->setContentsMargins(0, 0, 0, 2);
    layout->addWidget(heading);
    for (const CreditEntry& line : block.lines) {
        QLabel* label = nullptr;
        if (line.url) {
            label = new QLabel;
            label->setFont(StyleFont(TextStyle::Callout));
            label->setTextFormat(Qt::RichText);
            // Both parts are escaped because the label parses rich text, where an ampersand in an
            // address would be read as markup. The two-argument arg() fills both markers in one
            // pass, so a sequence such as %20 in the address is not taken for a marker.
            label->setText(QStringLiteral("<a href=\"%1\" style=\"text-decoration: underline;\">%2</a>")
                               .arg(line.url->toHtmlEscaped(), line.text.toHtmlEscaped()));
            label->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
            label->setFocusPolicy(Qt::NoFocus);
            label->setCursor(Qt::PointingHandCursor);
            // The label reports the click instead of opening the address itself. Without a
            // workspace the click does nothing.
            connect(label, &QLabel::linkActivated, this, [this](const QString& url) {
                if (workspace_) {
                    workspace_->openLink(url);
                }
            });
        } else {
            label = new ToneLabel(line.text, TextStyle::Callout, Tone::Secondary);
        }
        label->setObjectName(line.id.toString());
        label->setWordWrap(true);
        layout->addWidget(label);
    }
    // Cards in a grid row share the height of the tallest, and the stretch keeps the lines of a
    // shorter one at the top.
    layout->addStretch();
    return frame;
}

// Nothing of the main window shows through.
void CreditsPage::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The colour is looked up on each paint, so a palette change shows at the next one.
    painter.fillRect(rect(), palette().color(QPalette::Window));
}

} // namespace Launcher::Ui
