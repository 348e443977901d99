// The source texel nearest to this fragment: the one whose cell holds the
// pixel centre, clamped to the last texel.

#extension GL_EXT_samplerless_texture_functions : require

layout(location = 0) in vec2 uv;

layout(set = 0, binding = 0) uniform texture2D src_depth;

ivec2 NearestCoord() {
    const ivec2 size = textureSize(src_depth, 0);
    // uv * size is the centre's place in source texels. Interpolated in
    // floating point, a centre that lies exactly on a texel edge can land a
    // hair below it and pick the texel before, so the same place is taken in
    // integers: uv is the centre over the destination size.
    const ivec2 pixel = ivec2(gl_FragCoord.xy);
    const ivec2 destination = ivec2(round(gl_FragCoord.xy / uv));
    return min((2 * pixel + 1) * size / (2 * destination), size - 1);
}
