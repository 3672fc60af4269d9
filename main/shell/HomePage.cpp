/*
 * Builds the widgets of the home page from the view-kit helpers. homeBlocks makes new widgets on
 * every call: a photo banner with the headline and a button, a row of two how-to cards, and the
 * memory card. Every button gets its callback from the matching HomeActions field. The memory
 * card's two texts come from memoryCountText and memoryButtonTitle, which only format their
 * inputs, so the page reflects whatever count and recorder state the caller passes at build time.
 */
#include "HomePage.h"

#include "kit/ActionButton.h"
#include "kit/Palette.h"
#include "kit/Photos.h"
#include "kit/StackView.h"
#include "kit/Surface.h"
#include "kit/ViewFactory.h"

#include <QLabel>

namespace {

// Fixed heights keep the banner's layout independent of font metrics: the photo is 350 pixels tall
// and the headline 112, of which each of its two lines takes 56.
constexpr int bannerHeight = 350;
constexpr int headlineHeight = 112;

// One line of the banner's headline. A 44-pixel serif line of Chinese is taller than half
// of the headline's 112 pixels, but its ink is not: each line gets exactly half and is
// centred in it, so only empty leading is cut and the two lines never overlap.
QLabel *headlineLine(const QString &text)
{
    QLabel *line = label(text, 44, Palette::cream(), true);
    line->setWordWrap(false);
    line->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    line->setFixedHeight(headlineHeight / 2);
    return line;
}

ActionButton *button(const QString &title, bool primary, const std::function<void()> &action)
{
    return new ActionButton(title, primary, QString(), action);
}

QWidget *banner(const HomeActions &actions)
{
    auto *photo = new PhotoSurface(QStringLiteral("sky"));
    photo->setFixedHeight(bannerHeight);
    photo->setAccessibleName(QStringLiteral("home-banner"));

    // Spacing is 0 because the two lines already fill the headline's fixed height exactly (2 × 56
    // = 112). Any spacing would push the second line past it.
    StackView *headline = stack({headlineLine(QStringLiteral("你继续，")), headlineLine(QStringLiteral("交给 Tavi。"))},
                                true, 0);
    headline->setFixedHeight(headlineHeight);

    StackView *column = stack(
        {
            label(QStringLiteral("A LITTLE SPACE, FOR EVERYTHING"), 10, Palette::withAlpha(Palette::cream(), 0.7),
                  false, QFont::Medium),
            headline,
            label(QStringLiteral("把想说的话输入，把要做的事交出去。\n不离开当下，也不弄丢重要的事。"), 14,
                  Palette::withAlpha(Palette::cream(), 0.85)),
            spacer(4),
            button(QStringLiteral("唤起 Quil  Ctrl+Alt+Space"), true, actions.openInput),
        },
        true, 12);
    // The photo is the block the page lays out; the text column is attached to it through pin with
    // 30, not added beside it.
    pin(column, photo, 30);
    return photo;
}

QWidget *howToCard(const QString &kicker, const QString &title, const QString &text, QWidget *action)
{
    return card(stack({label(kicker, 10, Palette::olive()), label(title, 23, Palette::forest(), true),
                       label(text, 13, Palette::muted()), action},
                      true, 13));
}

QWidget *howToRow(const HomeActions &actions)
{
    StackView *row = stack(
        {
            howToCard(QStringLiteral("01  输入"), QStringLiteral("说完，落在原处。"),
                      QStringLiteral("按住快捷键说话，松开填入；快速按两次持续说。内容始终由你发送。"),
                      button(QStringLiteral("试试语音输入"), false, actions.openInput)),
            howToCard(QStringLiteral("02  交给 TAVI"), QStringLiteral("一句话，留给行动。"),
                      QStringLiteral("选中上下文，交代任务。在进行中的事里查看结果与需要你确认的下一步。"),
                      button(QStringLiteral("交代一件事  ↗"), true, actions.openAgent)),
        },
        false, 18);
    // Top alignment with equal filling keeps the two cards level at the top and equally wide when
    // their texts wrap to different lengths.
    row->setCrossAlignment(Qt::AlignTop);
    row->setFillEqually(true);
    row->setAccessibleName(QStringLiteral("home-how-to"));
    return row;
}

QWidget *memoryCard(qsizetype memoryCount, const QString &recorderState, const HomeActions &actions)
{
    return card(stack({label(QStringLiteral("记忆，不用靠记性。"), 23, Palette::forest(), true),
                       label(memoryCountText(memoryCount), 13, Palette::muted()),
                       button(memoryButtonTitle(recorderState), false, actions.openMemory)},
                      true, 12),
                24, Palette::soft());
}

}

QString memoryCountText(qsizetype memoryCount)
{
    // QString::number writes plain digits with no grouping, so 1200 memories appear as 1200.
    return QStringLiteral("主动记录现场声音，每段留下原音与来源。") + QString::number(memoryCount)
        + QStringLiteral(" 条片段，保存在这台电脑。");
}

QString memoryButtonTitle(const QString &recorderState)
{
    // Only the exact state "idle" selects the start title. Any other value, including an empty or
    // unknown state, selects the view-and-stop title.
    return recorderState == QLatin1String("idle") ? QStringLiteral("开启一段现场记忆") : QStringLiteral("查看录音与停止");
}

QList<QWidget *> homeBlocks(qsizetype memoryCount, const QString &recorderState, const HomeActions &actions)
{
    return {banner(actions), howToRow(actions), memoryCard(memoryCount, recorderState, actions)};
}
