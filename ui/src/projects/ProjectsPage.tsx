export function ProjectsPage() {
  return (
    <div className="kv-page-header">
      <h1 className="kv-page-title">我的项目</h1>
    </div>
  );
}
