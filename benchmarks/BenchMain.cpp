// The benchmark main: a QCoreApplication whose event loop runs on the main
// thread (the library's application thread) while Google Benchmark runs the
// suite on a second thread, the requesting thread of the LoadResource
// benchmarks. The run fails when Qt printed any warning.
#include "BenchEnvironment.h"
#include "BenchFailures.h"
#include "MachineInfo.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

std::atomic<int> g_warnings{0};

void countWarnings(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    g_warnings.fetch_add(1);
    std::fprintf(stderr, "Qt message during the benchmarks: %s\n", message.toLocal8Bit().constData());
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    qInstallMessageHandler(countWarnings);
    int result = 0;
    {
        QCoreApplication app(argc, argv);
        const MachineInfo machine = MachineInfo::current();
        benchmark::AddCustomContext("ovra_cpu_model", machine.cpuModel);
        benchmark::AddCustomContext("ovra_nproc", std::to_string(machine.cores));
        benchmark::AddCustomContext("ovra_date", machine.date);
        benchmark::AddCustomContext("ovra_load_average", machine.loadAverage);
        const std::string tmp = BenchDeployment::temporaryBase().toStdString();
        benchmark::AddCustomContext("ovra_tmp_dir", tmp);
        benchmark::AddCustomContext("ovra_tmp_fs", MachineInfo::fileSystemOf(tmp));
        std::atomic<size_t> ran{0};
        std::thread runner([&] {
            ran = benchmark::RunSpecifiedBenchmarks();
            BenchEnvironment::shutdown();
            QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
        });
        app.exec();
        runner.join();
        if (ran.load() == 0)
            result = 1;
    }
    benchmark::Shutdown();
    for (const std::string& failure : BenchFailures::all()) {
        std::fprintf(stderr, "benchmark failed: %s\n", failure.c_str());
        result = 1;
    }
    if (g_warnings.load() > 0)
        result = 1;
    return result;
}
