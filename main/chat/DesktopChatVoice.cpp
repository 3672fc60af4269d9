// The chat's dictation: the page's voice button starts it through the input panel, and the
// finished text comes back into the draft of the conversation it was started for.
#include "DesktopChatController.h"

#include "chat/ChatControllerSupport.h"
#include "chat/ChatRules.h"
#include "store/Identifiers.h"
#include "store/TextUnits.h"

using namespace ChatControllerSupport;

namespace {

const QString voiceStartingText = QStringLiteral("语音输入会先填入当前草稿，由你点击发送。");
const QString voiceMovedText = QStringLiteral("语音所属会话已经变化，未填入其他对话。");
const QString voiceFilledText = QStringLiteral("已填入草稿，请核对后发送。");

} // namespace

void DesktopChatController::beginVoice()
{
    m_notice = voiceStartingText;
    paint();
    const std::optional<NativeSession> session = bind();
    if (!session) {
        if (m_port.connect)
            m_port.connect();
        return;
    }
    m_voiceTarget = VoiceTarget{ChatRules::scope(*session), m_currentThread, m_composeNonce};
    if (const auto start = m_port.startVoice)
        start();
}

void DesktopChatController::receiveVoice(const QString &text, const std::optional<QString> &sessionID,
                                         const std::optional<QString> &raw)
{
    // Every keystroke, send, conversation switch and change of account moves the compose
    // counter: a dictation started before any of them lands nowhere.
    const std::optional<NativeSession> session = bind();
    if (!session || !m_voiceTarget || m_voiceTarget->scope != ChatRules::scope(*session)
        || m_voiceTarget->thread != m_currentThread || m_voiceTarget->nonce != m_composeNonce) {
        m_notice = voiceMovedText;
        paint();
        return;
    }
    m_voiceTarget.reset();
    const bool blank = TextUnits::trimmed(m_draft).isEmpty();
    m_draft = blank ? text : m_draft + QLatin1Char('\n') + text;
    // Only a draft that is nothing but this dictation carries its proof.
    m_voiceProof.clear();
    if (blank && sessionID && Identifiers::isUuid(*sessionID) && raw && !raw->isEmpty()) {
        m_voiceProof.insert(QStringLiteral("dictation_session_id"), *sessionID);
        m_voiceProof.insert(QStringLiteral("dictation_raw_text"), *raw);
    }
    // The text is in the draft either way; a draft that could not be saved says so instead
    // of claiming it was filled in; the sentence waits until the draft is on disk.
    if (const auto error = attempt([&] {
            persistDraft([](DesktopChatController &self, const std::optional<ChatError> &error) {
                if (error)
                    return self.fail(*error);
                self.m_notice = voiceFilledText;
                self.paint();
            });
        })) {
        fail(*error);
        return;
    }
    paint();
}
