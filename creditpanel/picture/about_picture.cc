// about-picture: draws the picture of the product's about box and writes it
// as a bitmap file (run by the build; the install puts it in the install
// folder's "system\programs" as About.bmp).
//
//   about-picture OUTPUT.bmp
//
// The picture has the about box's own size, so the dialog keeps the layout
// of its template when it takes the picture's size. Everything the texts
// and buttons lie on is light and quiet: a band across the top shows a mass
// spectrum, a faint chromatogram runs along the bottom right, beside the
// warning line. Nothing is written on it (the dialog writes its texts), so
// it is drawn without fonts and comes out the same on every machine.
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

// The about box's template, 344 x 227 dialog units, in pixels.
constexpr int kWidth = 344 * 6 / 4, kHeight = 227 * 13 / 8;
// The first text line starts 46 dialog units down: the band stays above it.
constexpr int kBandHeight = 46 * 13 / 8 - 8;

struct Peak {
    double x;       // centre, 0 to 1 across the picture
    double height;  // 0 to 1 of the band's room
    double width;   // standard deviation, in pixels
};

// The spectrum in the band: an isotope cluster and a few fragments.
constexpr Peak kSpectrum[] = {
    {0.07, 0.22, 2.6}, {0.14, 0.38, 2.6}, {0.21, 0.16, 2.5}, {0.30, 0.55, 2.8}, {0.36, 0.24, 2.6},
    {0.45, 0.31, 2.7}, {0.55, 0.92, 2.9}, {0.575, 0.41, 2.8}, {0.60, 0.12, 2.7}, {0.70, 0.47, 2.8},
    {0.78, 0.19, 2.6}, {0.86, 0.63, 2.9}, {0.885, 0.22, 2.7}, {0.94, 0.09, 2.5},
};

// The chromatogram at the bottom right: peaks over a slowly rising baseline.
constexpr Peak kChromatogram[] = {
    {0.12, 0.35, 6.0}, {0.27, 0.80, 5.0}, {0.41, 0.45, 7.0}, {0.58, 1.00, 5.5}, {0.74, 0.30, 6.5}, {0.88, 0.55, 6.0},
};

double gaussians(const Peak* peaks, size_t n, double x, double span) {
    double y = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = (x - peaks[i].x * span) / peaks[i].width;
        y += peaks[i].height * std::exp(-0.5 * d * d);
    }
    return y;
}

// A trace of peaks over [left, right], its baseline at base, a height of
// room pixels for 1.0; closed to the baseline when filled.
QPainterPath trace(const Peak* peaks, size_t n, double left, double right, double base, double room, bool closed) {
    QPainterPath path;
    const double span = right - left;
    path.moveTo(left, base);
    for (double x = 0; x <= span; x += 0.5)
        path.lineTo(left + x, base - room * std::min(1.0, gaussians(peaks, n, x, span)));
    if (closed) {
        path.lineTo(right, base);
        path.closeSubpath();
    }
    return path;
}

QImage draw() {
    QImage img(kWidth, kHeight, QImage::Format_RGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    // The ground: a pale, cool white.
    QLinearGradient ground(0, 0, 0, kHeight);
    ground.setColorAt(0, QColor(247, 249, 252));
    ground.setColorAt(1, QColor(228, 235, 244));
    p.fillRect(img.rect(), ground);

    // The band: deep blue, lighter to the right, with the spectrum in it.
    QLinearGradient band(0, 0, kWidth, 0);
    band.setColorAt(0, QColor(20, 44, 82));
    band.setColorAt(1, QColor(42, 88, 140));
    p.fillRect(QRect(0, 0, kWidth, kBandHeight), band);
    const double base = kBandHeight - 10;
    p.setPen(QPen(QColor(120, 170, 220, 110), 1));
    for (int k = 1; k <= 3; ++k) p.drawLine(QPointF(12, base - k * 14.0), QPointF(kWidth - 12, base - k * 14.0));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(150, 205, 255, 90));
    p.drawPath(trace(kSpectrum, std::size(kSpectrum), 12, kWidth - 12, base, base - 8, true));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(235, 246, 255), 1.4));
    p.drawPath(trace(kSpectrum, std::size(kSpectrum), 12, kWidth - 12, base, base - 8, false));
    p.setPen(QPen(QColor(200, 225, 250), 1));
    p.drawLine(QPointF(12, base + 0.5), QPointF(kWidth - 12, base + 0.5));

    // An accent line under the band.
    p.fillRect(QRect(0, kBandHeight, kWidth, 3), QColor(224, 138, 30));

    // The chromatogram, faint, right of the warning line.
    const double left = 300, right = kWidth - 14, floor = kHeight - 16;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(42, 88, 140, 28));
    p.drawPath(trace(kChromatogram, std::size(kChromatogram), left, right, floor, 70, true));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(42, 88, 140, 90), 1.2));
    p.drawPath(trace(kChromatogram, std::size(kChromatogram), left, right, floor, 70, false));
    p.drawLine(QPointF(left, floor + 0.5), QPointF(right, floor + 0.5));
    p.end();
    return img;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: about-picture OUTPUT.bmp\n");
        return 2;
    }
    if (!draw().save(QString::fromLocal8Bit(argv[1]), "BMP")) {
        std::fprintf(stderr, "about-picture: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
