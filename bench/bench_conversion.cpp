// Times the conversion of one 640 x 480 YUYV frame into bottom-up 24-bit BGR
// rows: the equations in double precision, the project's yuyv_frame_to_bgr and
// each of its rows that this processor runs, libyuv, OpenCV and FFmpeg's swscale
// doing the same job, and a plain copy of the output size. Prints the median of
// each, its ratio to libyuv's YUY2ToARGB (flipped) and to the copy.
// Google Benchmark flags work as usual (e.g. --benchmark_repetitions=41); the
// defaults are 21 repetitions of at least 0.05 s, taking turns at random.
#include "yuyv_bgr.h"
#include "yuyv_bgr_rows.h"
#include "yuyv_reference.h"

#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char *const BASELINE = "libyuv_YUY2ToARGB_flipped";
const char *const COPY = "memcpy_921600_bytes";

// The frame: pseudo-random bytes, every benchmark reads the same ones.
const std::vector<unsigned char> &yuyvFrame()
{
    static const std::vector<unsigned char> frame = [] {
        std::vector<unsigned char> bytes(YUYV_ROW_BYTES * FRAME_HEIGHT);
        std::uint32_t state = 12345;
        for (unsigned char &byte : bytes) {
            state = state * 1103515245u + 12345u;
            byte = static_cast<unsigned char>(state >> 24);
        }
        return bytes;
    }();
    return frame;
}

template <typename Convert>
void timeConversion(benchmark::State &state, std::size_t outBytes, Convert convert)
{
    const unsigned char *src = yuyvFrame().data();
    std::vector<unsigned char> out(outBytes);
    for (auto _ : state) {
        convert(src, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void double_reference(benchmark::State &state)
{
    timeConversion(state, FRAME_BUFFER_BYTES, [](const unsigned char *src, unsigned char *dst) {
        referenceFrame(src, YUYV_ROW_BYTES, dst);
    });
}

void project_yuyv_frame_to_bgr(benchmark::State &state)
{
    timeConversion(state, FRAME_BUFFER_BYTES, [](const unsigned char *src, unsigned char *dst) {
        yuyv_frame_to_bgr(src, YUYV_ROW_BYTES, dst);
    });
}

// One row of the conversion by itself, whatever the dispatch picks.
void project_row(benchmark::State &state, ConvertRow *convert_row)
{
    timeConversion(state, FRAME_BUFFER_BYTES,
                   [convert_row](const unsigned char *src, unsigned char *dst) {
                       convert_frame(convert_row, src, YUYV_ROW_BYTES, dst);
                   });
}

// 32-bit ARGB: a byte more per pixel than the project writes. A negative
// height turns the picture upside down, as the project's rows are.
void libyuv_YUY2ToARGB_flipped(benchmark::State &state)
{
    timeConversion(state, FRAME_WIDTH * 4 * FRAME_HEIGHT,
                   [](const unsigned char *src, unsigned char *dst) {
                       libyuv::YUY2ToARGB(src, YUYV_ROW_BYTES, dst, FRAME_WIDTH * 4, FRAME_WIDTH,
                                          -FRAME_HEIGHT);
                   });
}

// The project's job in libyuv: planar 4:2:2, then 24-bit B, G, R bytes with
// the full-range BT.601 (JPEG) matrix, flipped on the way.
void libyuv_I422ToRGB24Matrix_JPEG_flipped(benchmark::State &state)
{
    std::vector<unsigned char> y(FRAME_WIDTH * FRAME_HEIGHT), u(FRAME_WIDTH / 2 * FRAME_HEIGHT),
        v(FRAME_WIDTH / 2 * FRAME_HEIGHT);
    timeConversion(state, FRAME_BUFFER_BYTES, [&](const unsigned char *src, unsigned char *dst) {
        libyuv::YUY2ToI422(src, YUYV_ROW_BYTES, y.data(), FRAME_WIDTH, u.data(), FRAME_WIDTH / 2,
                           v.data(), FRAME_WIDTH / 2, FRAME_WIDTH, FRAME_HEIGHT);
        libyuv::I422ToRGB24Matrix(y.data(), FRAME_WIDTH, u.data(), FRAME_WIDTH / 2, v.data(),
                                  FRAME_WIDTH / 2, dst, BGR_ROW_BYTES, &libyuv::kYuvJPEGConstants,
                                  FRAME_WIDTH, -FRAME_HEIGHT);
    });
}

void opencv_cvtColor_YUV2BGR_YUYV_flip(benchmark::State &state)
{
    cv::Mat bgr(FRAME_HEIGHT, FRAME_WIDTH, CV_8UC3);
    timeConversion(state, FRAME_BUFFER_BYTES, [&](const unsigned char *src, unsigned char *dst) {
        const cv::Mat yuyv(FRAME_HEIGHT, FRAME_WIDTH, CV_8UC2, const_cast<unsigned char *>(src));
        cv::Mat flipped(FRAME_HEIGHT, FRAME_WIDTH, CV_8UC3, dst);
        cv::cvtColor(yuyv, bgr, cv::COLOR_YUV2BGR_YUYV);
        cv::flip(bgr, flipped, 0);
    });
}

// FFmpeg's converter, full-range BT.601 in and out, nearest-neighbour (the sizes are the
// same), writing the rows bottom-up through a negative stride.
void swscale_YUYV422_to_BGR24_flipped(benchmark::State &state)
{
    SwsContext *context =
        sws_getContext(FRAME_WIDTH, FRAME_HEIGHT, AV_PIX_FMT_YUYV422, FRAME_WIDTH, FRAME_HEIGHT,
                       AV_PIX_FMT_BGR24, SWS_POINT, nullptr, nullptr, nullptr);
    if (!context) {
        state.SkipWithError("sws_getContext failed");
        return;
    }
    const int *bt601 = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(context, bt601, 1, bt601, 1, 0, 1 << 16, 1 << 16);
    timeConversion(state, FRAME_BUFFER_BYTES, [&](const unsigned char *src, unsigned char *dst) {
        const int srcStride[] = {static_cast<int>(YUYV_ROW_BYTES)};
        const int dstStride[] = {-static_cast<int>(BGR_ROW_BYTES)};
        unsigned char *const lastRow[] = {dst + (FRAME_HEIGHT - 1) * BGR_ROW_BYTES};
        sws_scale(context, &src, srcStride, 0, FRAME_HEIGHT, lastRow, dstStride);
    });
    sws_freeContext(context);
}

// The floor: copying as many bytes as the project writes.
void memcpy_921600_bytes(benchmark::State &state)
{
    std::vector<unsigned char> from(FRAME_BUFFER_BYTES, 0x5a);
    timeConversion(state, FRAME_BUFFER_BYTES, [&](const unsigned char *, unsigned char *dst) {
        std::memcpy(dst, from.data(), from.size());
    });
}

// Google Benchmark 1.8 replaced Run::error_occurred by Run::skipped; either tells a failed run.
template <typename Run> auto runFailed(const Run &run, int) -> decltype(run.error_occurred, bool())
{
    return run.error_occurred;
}
template <typename Run> auto runFailed(const Run &run, long) -> decltype(run.skipped, bool())
{
    return run.skipped != 0;
}

// Shows every run as the console reporter does, and keeps the medians.
class MedianReporter : public benchmark::ConsoleReporter
{
  public:
    MedianReporter()
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular)
    {
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
                !runFailed(run, 0))
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> medians; // microseconds
};

struct Entry {
    std::string name;
    std::function<void(benchmark::State &)> run;
};

// The conversions in the order they are printed; the rows of the project that this
// processor runs come right after the project's own choice.
std::vector<Entry> entries()
{
    std::vector<Entry> all = {
        {"double_reference", double_reference},
        {"project_yuyv_frame_to_bgr", project_yuyv_frame_to_bgr},
    };
    for (std::size_t i = 0; i < ROW_FUNCTION_COUNT; ++i) {
        const RowFunction &row = ROW_FUNCTIONS[i];
        if (row.runs_here()) {
            ConvertRow *convert = row.convert;
            all.push_back({std::string("project_row_") + row.name,
                           [convert](benchmark::State &state) { project_row(state, convert); }});
        }
    }
    all.insert(all.end(),
               {
                   {BASELINE, libyuv_YUY2ToARGB_flipped},
                   {"libyuv_I422ToRGB24Matrix_JPEG_flipped", libyuv_I422ToRGB24Matrix_JPEG_flipped},
                   {"opencv_cvtColor_YUV2BGR_YUYV_flip", opencv_cvtColor_YUV2BGR_YUYV_flip},
                   {"swscale_YUYV422_to_BGR24_flipped", swscale_YUYV422_to_BGR24_flipped},
                   {COPY, memcpy_921600_bytes},
               });
    return all;
}

void printSummary(const std::vector<Entry> &all, const std::map<std::string, double> &medians)
{
    const auto baseline = medians.find(BASELINE);
    const auto copy = medians.find(COPY);
    std::printf("\nMedian time for one 640 x 480 frame, one thread (the project took its %s row);\n"
                "ratio to %s and to %s:\n",
                chosen_row().name, BASELINE, COPY);
    for (const Entry &entry : all) {
        const auto found = medians.find(entry.name);
        if (found == medians.end())
            continue;
        std::printf("  %-40s %9.1f us", entry.name.c_str(), found->second);
        for (const auto &base : {baseline, copy}) {
            if (base != medians.end())
                std::printf(" %7.2fx", found->second / base->second);
        }
        std::printf("\n");
    }
}

} // namespace

// The figures mean something only if the project's bytes are the equations', through the
// dispatch and through each row.
bool projectMatchesReference()
{
    std::vector<unsigned char> project(FRAME_BUFFER_BYTES), reference(FRAME_BUFFER_BYTES);
    referenceFrame(yuyvFrame().data(), YUYV_ROW_BYTES, reference.data());
    yuyv_frame_to_bgr(yuyvFrame().data(), YUYV_ROW_BYTES, project.data());
    bool same = project == reference;
    for (std::size_t i = 0; i < ROW_FUNCTION_COUNT; ++i) {
        if (ROW_FUNCTIONS[i].runs_here()) {
            convert_frame(ROW_FUNCTIONS[i].convert, yuyvFrame().data(), YUYV_ROW_BYTES,
                          project.data());
            same = same && project == reference;
        }
    }
    return same;
}

int main(int argc, char **argv)
{
    if (!projectMatchesReference()) {
        std::fprintf(
            stderr, "the project's conversion differs from the equations on the benchmark frame\n");
        return 1;
    }
    // OpenCV would otherwise split the frame across threads; everything here runs on one.
    cv::setNumThreads(1);

    const std::vector<Entry> all = entries();
    for (const Entry &entry : all) {
        benchmark::RegisterBenchmark(entry.name.c_str(), entry.run)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }

    // Defaults that flags given on the command line override. Repetitions of
    // the different conversions take turns, so a busy spell of the machine
    // does not fall on one of them only.
    std::string defaults[] = {"--benchmark_repetitions=21", "--benchmark_min_time=0.05",
                              "--benchmark_report_aggregates_only=true",
                              "--benchmark_enable_random_interleaving=true"};
    std::vector<char *> args(argv, argv + argc);
    for (std::string &flag : defaults)
        args.insert(args.begin() + 1, flag.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;

    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printSummary(all, reporter.medians);
    return 0;
}
