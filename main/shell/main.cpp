#include "FatalAlert.h"
#include "cloud/ServiceEndpoints.h"
#include "store/LocalStore.h"
#include "store/ProcessArguments.h"
#include "store/QuilFailure.h"
#include "store/SelfTest.h"

#include <cstdio>
#include <memory>

int main(int argc, char **argv)
{
    ProcessArguments::set(argc, argv);

    // The self-test runs alone: no application object, no store of the user's, no window.
    if (ProcessArguments::has(ProcessArguments::selfTest))
        return runSelfTests() ? 0 : 1;

    // A test run may point the service at a loopback fake; say so on standard error.
    const QString endpointNote = ServiceEndpoints::applyEnvironmentOverride();
    if (!endpointNote.isEmpty())
        std::fprintf(stderr, "%s\n", endpointNote.toLocal8Bit().constData());

    std::unique_ptr<LocalStore> store;
    try {
        store = std::make_unique<LocalStore>();
    } catch (const Failure &failure) {
        showFatalAlert(argc, argv, QStringLiteral("Tavi Quil 无法打开本机数据"), failure.description());
        return 1;
    }
    return 0;
}
