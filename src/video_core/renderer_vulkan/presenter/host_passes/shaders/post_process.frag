#version 450
// Encodes the picture for an SDR display with an adjustable sRGB curve, after
// decoding an sRGB source when asked; HDR10 output gets the picture as it is.
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

layout(set = 0, binding = 0) uniform sampler2D texSampler;

layout(push_constant) uniform settings {
    float gamma;
    uint hdr;
    uint srgb_input;
} pp;

float Gamma(float c) {
    return c < 0.0031308 ? c * 12.92 / pp.gamma
                         : 1.055 * pow(c, 1.0 / (3.4 - pp.gamma)) - 0.055;
}

float Degamma(float c) {
    return c < 0.04044994 ? c / 12.92 : pow(max(c + 0.055, 0.0) / 1.055, 2.4);
}

void main() {
    vec4 color_linear = texture(texSampler, uv);
    if (pp.hdr != 0u) {
        color = color_linear;
        return;
    }
    if (pp.srgb_input != 0u) {
        color_linear.rgb = vec3(Degamma(color_linear.r), Degamma(color_linear.g),
                                Degamma(color_linear.b));
    }
    color = vec4(Gamma(color_linear.r), Gamma(color_linear.g), Gamma(color_linear.b),
                 color_linear.a);
}
