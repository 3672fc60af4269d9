#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>

class QLabel;
class QWebEngineView;
class QWheelEvent;

// One assistant reply in the message list. It always holds a selectable plain label of the
// reply; a Markdown-like reply also gets a web view that renders it with the shipped page
// "ChatRich/index.html" and takes the label's place once the page reports a usable height.
// The web view loads nothing from outside and never navigates: a link clicked by the user
// goes to the browser (through `openLink`) when it is a valid web address, and nothing else
// happens.
//
// The message list keeps few web views alive: a reply scrolled far away gives its web view
// back (releaseWeb) and keeps its last measured height, so the list does not jump; coming
// back near the screen it asks for one again (attachWeb). A new view makes no web view until
// attachWeb() is called: whoever shows it decides how many may live.
class ChatRichMessageView final : public QWidget {
    Q_OBJECT

public:
    // `resources` is the folder that holds "ChatRich"; empty means the application's own.
    // `openLink` receives only links that a real click chose and that are valid web links.
    ChatRichMessageView(const QString &text, const QString &resources, std::function<void(const QUrl &)> openLink,
                        QWidget *parent = nullptr);
    ~ChatRichMessageView() override;

    const QString &original() const { return m_original; }
    // Whether this reply is rendered richly at all (Markdown-like, the page is there, and the
    // rendered reply is not too tall to draw).
    bool wantsWeb() const { return m_wantsWeb; }
    // Whether a web view exists now, and whether it has taken the label's place.
    bool hasWeb() const;
    bool rendered() const { return m_rendered; }
    // The last accepted height report (clamped to 28 ... 24000), or 0 before any.
    int renderedHeight() const { return m_renderedHeight; }

    // Keeps this height while no web view is there (a height measured earlier for the same
    // reply and width), so a view that is made again does not change the list's length.
    void setRememberedHeight(int height);
    // Makes the web view (when the reply wants one and has none) and loads the page.
    void attachWeb();
    // Gives the web view back; the view keeps its height.
    void releaseWeb();

    // Takes a height report ("tavi-rich:1:<height>"); anything else is ignored, and so is
    // every report while no web view is there. A height taller than the engine can draw
    // turns the view back to the plain label for good (wantsWeb() becomes false).
    void measure(const QString &report);

    // The web view while there is one (for tests and the list's bookkeeping).
    QWebEngineView *webView() const;

signals:
    // An accepted height report changed the view's height.
    void heightChanged(int height);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Web;
    bool navigate(const QUrl &url, int type);
    void loaded(bool ok);
    void watchInput(QObject *child);
    bool passWheelUp(QWheelEvent *wheel);
    // Without a rendered web view: the label, or an empty block of a known height.
    void rest();

    QString m_original;
    QString m_folder; // the canonical "ChatRich" folder when the reply is rendered richly
    QUrl m_entry;
    QWidget *m_placeholder = nullptr;
    std::function<void(const QUrl &)> m_openLink;
    QLabel *m_plain = nullptr;
    Web *m_web = nullptr;
    bool m_wantsWeb = false;
    bool m_rendered = false;
    int m_renderedHeight = 0;
    int m_rememberedHeight = 0;
};
