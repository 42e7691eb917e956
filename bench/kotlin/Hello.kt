data class Point(val x: Int, val y: Int)

fun main(args: Array<String>) {
    val points = (1..5).map { n -> Point(n, n * n) }
    println(points.filter { p -> p.y > 4 }.map { p -> "${p.x}:${p.y}" })
}
