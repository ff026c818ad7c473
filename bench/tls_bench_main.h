#pragma once
// The main of the benchmarks whose clients speak TLS through the
// provisioning library: logging off, so that the figures are the measured
// path's own; the library's OpenSSL set-up; then the benchmarks and their
// summary.
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/tls/OpenSSLSettings.h"
#include "core/logging/logger.h"
#include "figures_reporter.h"

namespace zvbench {

inline int RunTlsBenchmarks(int& argc, char** argv, FiguresReporter::Summary_t summary) {
    ywCore::logger::instance()->set_enabled(false);
    ProvisionClientLib::ProvisionTaskExecuter::instance()->SetOpenSSLSettings(
        ProvisionClientLib::OpenSSLSettings());
    return RunWithFigures(argc, argv, std::move(summary));
}

}  // namespace zvbench
