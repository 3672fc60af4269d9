/*
 * Builds the modal dialogs of the cloud memory commands on one shared frame from make. The frame
 * holds a bold message, plain informative text, an accessory widget and a row of buttons. Each run
 * function creates its accessory and hands it to make, which places it in the dialog's layout so
 * the dialog takes ownership of it. The function then holds the dialog in a unique_ptr and runs
 * exec. The accessory's widgets are read before the function returns, while the dialog and its
 * children still exist.
 */
#include "memorycloud/MemoryCloudDialogs.h"

#include "kit/ViewFactory.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

namespace MemoryCloudDialogs {

namespace {

QLabel *literal(const QString &text, bool bold)
{
    auto *view = new QLabel;
    // Titles and sources come from the user's own records: never markup.
    view->setTextFormat(Qt::PlainText);
    // Long sources and informative texts wrap inside the dialog instead of widening it.
    view->setWordWrap(true);
    view->setText(text);
    QFont font = view->font();
    font.setBold(bold);
    view->setFont(font);
    return view;
}

QPushButton *pushButton(const QString &title, QWidget *parent)
{
    auto *button = new QPushButton(parent);
    // "&&" keeps an "&" in a title from becoming a shortcut marker.
    button->setText(QString(title).replace(QLatin1Char('&'), QStringLiteral("&&")));
    return button;
}

}

Frame make(const QString &message, const QString &informative, QWidget *accessory, const QString &firstTitle,
           const QString &secondTitle)
{
    Frame frame;
    frame.dialog = new QDialog;
    frame.dialog->setWindowTitle(QStringLiteral("Tavi Quil"));
    // Application-modal: every other window of the program is blocked until the dialog returns.
    frame.dialog->setWindowModality(Qt::ApplicationModal);
    auto *layout = new QVBoxLayout(frame.dialog);
    layout->addWidget(literal(message, true));
    layout->addWidget(literal(informative, false));
    if (accessory)
        layout->addWidget(accessory);
    auto *row = new QHBoxLayout;
    // The stretch pushes the buttons to the right edge.
    row->addStretch(1);
    // An empty second title gives a single button, and frame.second stays null; the sources dialog
    // uses this.
    if (!secondTitle.isEmpty()) {
        frame.second = pushButton(secondTitle, frame.dialog);
        // Rejecting is what closing the window does as well, so closing counts as the second
        // button.
        QObject::connect(frame.second, &QPushButton::clicked, frame.dialog, &QDialog::reject);
        row->addWidget(frame.second);
    }
    frame.first = pushButton(firstTitle, frame.dialog);
    // As the default button, the first button is pressed by Enter.
    frame.first->setDefault(true);
    QObject::connect(frame.first, &QPushButton::clicked, frame.dialog, &QDialog::accept);
    // The first button is added after the second, so it sits rightmost.
    row->addWidget(frame.first);
    layout->addLayout(row);
    return frame;
}

}

MemoryCloudConsentChoice runMemoryCloudConsentDialog(const QString &message, const QString &informative)
{
    auto *accessory = new QWidget;
    // The fixed size lets the children below use absolute geometry inside a 460 by 124 area.
    accessory->setFixedSize(460, 124);
    auto *microphone = new QCheckBox(QStringLiteral("现场麦克风录音的转写"), accessory);
    // The frames are kept from a layout measured from the bottom edge: top = 124 - y - height.
    microphone->setGeometry(0, 8, 440, 24);
    microphone->setChecked(true);
    auto *manual = new QCheckBox(QStringLiteral("我手动保存的文字或语音记忆"), accessory);
    // By the rule above, this 24-high box sits at y = 39 in the measured layout.
    manual->setGeometry(0, 39, 440, 24);
    // The duration: two exclusive segments, the first chosen.
    auto *durations = new QButtonGroup(accessory);
    const QStringList titles{QStringLiteral("24 小时"), QStringLiteral("7 天")};
    for (int index = 0; index < titles.size(); ++index) {
        auto *segment = new QPushButton(titles[index], accessory);
        segment->setCheckable(true);
        segment->setChecked(index == 0);
        // The segments sit side by side at x = 0 and x = 130, each 130 wide.
        segment->setGeometry(index * 130, 79, 130, 30);
        // The index is the id, so checkedId reads 0 for the 24-hour segment and 1 for the 7-day
        // segment.
        durations->addButton(segment, index);
    }
    durations->setExclusive(true);

    const MemoryCloudDialogs::Frame frame = MemoryCloudDialogs::make(
        message, informative, accessory, QStringLiteral("开启云记忆"), QStringLiteral("暂不开启"));
    // The unique_ptr deletes the dialog, and with it the accessory, only after the choice has been
    // read below.
    const std::unique_ptr<QDialog> owner(frame.dialog);
    MemoryCloudConsentChoice choice;
    // The boxes and segment are read even when the dialog was rejected; callers check accepted
    // first.
    choice.accepted = frame.dialog->exec() == QDialog::Accepted;
    choice.microphone = microphone->isChecked();
    choice.manual = manual->isChecked();
    // An id of -1, with no segment checked, falls back to 0.
    choice.segment = durations->checkedId() == 1 ? 1 : 0;
    return choice;
}

std::optional<QString> runMemoryQuestionDialog(const QString &message, const QString &informative)
{
    auto *field = new QLineEdit;
    field->setFixedSize(470, 36);
    field->setPlaceholderText(QStringLiteral("昨天那个客户答应什么时候付款？"));
    const MemoryCloudDialogs::Frame frame =
        MemoryCloudDialogs::make(message, informative, field, QStringLiteral("问 Tavi"), QStringLiteral("取消"));
    const std::unique_ptr<QDialog> owner(frame.dialog);
    // The field gets focus before exec, so the user can type at once.
    field->setFocus();
    // Cancel and closing both give nothing. Accept returns the text, which may be empty.
    if (frame.dialog->exec() != QDialog::Accepted)
        return std::nullopt;
    return field->text();
}

void runMemorySourcesDialog(const QString &title, const QString &text)
{
    QuilTextView *editor = textEditor(320, 13);
    editor->setFixedSize(580, 320);
    editor->setPlainText(text);
    editor->setReadOnly(true);
    // The sources text can be selected and copied but not edited.
    editor->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    const MemoryCloudDialogs::Frame frame =
        MemoryCloudDialogs::make(QStringLiteral("这次交给 Tavi 的来源"), title, editor, QStringLiteral("收起"));
    const std::unique_ptr<QDialog> owner(frame.dialog);
    frame.dialog->exec();
}
